// The outbound client's connections, pool and wire code. Beast and the TLS
// stream stay in this file.

#include "http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include "http/wire.hpp"
#include "util/url.hpp"

namespace zentu::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

using Parser = bhttp::response_parser<bhttp::buffer_body>;

struct Conn {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
  // Bounds sending a request and waiting for its head; one timer for the
  // connection's whole life rather than one per request.
  std::optional<wire::Deadline> deadline;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  wire::Deadline& deadline_timer() {
    if (!deadline) deadline.emplace(socket());
    return *deadline;
  }
  ~Conn() {
    deadline.reset();  // before the socket it cancels
  }
};

// Feeds the connection's buffer to the parser: true when the parser wants
// more bytes than the buffer holds.
template <typename P>
bool feed(P& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == bhttp::error::need_more) {
    ec = {};
    return true;
  }
  return !ec && used == 0;
}

// One read of more bytes into the connection's buffer: straight from the
// socket, or through TLS.
asio::awaitable<boost::system::error_code> read_more(Conn& c, std::size_t expected = wire::kReadSize) {
  if (!c.tls) {
    auto task = wire::read_once(*c.plain, c.buffer, expected);
    co_return co_await std::move(task);
  }
  auto [ec, n] =
      co_await c.tls->async_read_some(c.buffer.prepare(std::max(expected, wire::kReadSize)), tuple_awaitable);
  c.buffer.commit(n);
  co_return ec;
}

// True when an idle connection can still carry a request: the peer has not
// closed it and has sent nothing unasked.
bool still_usable(Conn& c) {
  char byte;
  auto r = ::recv(c.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Target {
  bool https = false;
  std::string host;         // without IPv6 brackets
  std::string host_header;  // as the Host field
  std::uint16_t port = 0;
  std::string path_query;
  std::string origin;  // pool key
};

util::Result<Target, ClientError> parse_target(const std::string& text) {
  auto bad = [&](std::string why) {
    return util::unexpected(ClientError{ClientError::Kind::InvalidUrl, std::move(why)});
  };
  auto url = util::url::parse_absolute(text);
  if (!url) return bad("relative URL without a base: " + text);
  Target t;
  if (url->scheme == "https") t.https = true;
  else if (url->scheme != "http") return bad("unsupported scheme: " + url->scheme);
  if (url->host.empty()) return bad("empty host");
  t.host = url->host;
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = *util::url::port_or_default(*url);
  const std::uint16_t default_port = t.https ? 443 : 80;
  t.host_header = url->host;
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);
  std::string rest = url->rest.substr(0, url->rest.find('#'));
  t.path_query = (rest.empty() || rest.front() != '/') ? "/" + rest : rest;
  t.origin = url->scheme + "://" + url->host + ":" + std::to_string(t.port);
  return t;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void set_keepalive(tcp::socket& s, std::chrono::seconds idle) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(idle.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  s.set_option(tcp::no_delay(true), ec);
}

ClientError error(ClientError::Kind kind, std::string message) { return ClientError{kind, std::move(message)}; }

}  // namespace

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::InvalidUrl: return "invalid URL: " + message;
    case Kind::Connect: return "connect error: " + message;
    case Kind::Timeout: return "operation timed out";
    case Kind::Tls: return "TLS error: " + message;
    case Kind::Protocol: return "protocol error: " + message;
  }
  return message;
}

// Everything an exchange waits on (name lookup, socket, timer) belongs to
// the event loop of the task that awaits it, whatever executor the client
// was made with: an operation of one loop never completes into another, so
// a loop can be torn down (a runtime ending with tasks in flight) without
// another loop's thread still holding it. Idle connections are therefore
// pooled per origin and per loop, and a connection is only handed to tasks
// of the loop its socket belongs to.
struct PoolKey {
  asio::execution_context* context = nullptr;
  std::string origin;
  bool operator==(const PoolKey&) const = default;
};

struct PoolKeyHash {
  std::size_t operator()(const PoolKey& k) const noexcept {
    return std::hash<std::string>{}(k.origin) ^ (std::hash<const void*>{}(k.context) * 31);
  }
};

asio::execution_context* context_of(const Executor& ex) { return &asio::query(ex, asio::execution::context); }

struct Client::Impl {
  ClientOptions options;
  // The TLS context with the system CA store: reading the store costs tens
  // of milliseconds, so it is built on the first https exchange (or at
  // creation when asked), once, and never for a client that speaks only
  // plain HTTP (the tools calling the local control listener).
  std::once_flag tls_once;
  std::optional<ssl::context> tls_ctx;
  std::string tls_error;
  mutable std::mutex mu;

  // The context, or the reason it could not be set up.
  util::Result<ssl::context*, std::string> tls() {
    std::call_once(tls_once, [this] {
      ssl::context ctx(ssl::context::tls_client);
      boost::system::error_code ec;
      ctx.set_default_verify_paths(ec);
      if (ec) {
        tls_error = "cannot load the system CA store: " + ec.message();
        return;
      }
      if (!options.extra_ca_pem.empty()) {
        ctx.add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
        if (ec) {
          tls_error = "cannot load an extra CA certificate: " + ec.message();
          return;
        }
      }
      ctx.set_verify_mode(ssl::verify_peer);
      tls_ctx.emplace(std::move(ctx));
    });
    if (!tls_ctx) return util::unexpected(tls_error);
    return &*tls_ctx;
  }
  std::unordered_map<PoolKey, std::vector<std::shared_ptr<Conn>>, PoolKeyHash> idle;

  std::shared_ptr<Conn> take(const PoolKey& key) {
    std::vector<std::shared_ptr<Conn>> dropped;  // closed outside the lock
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (now - c->idle_since <= options.pool_idle_timeout && still_usable(*c)) return c;
      dropped.push_back(std::move(c));
    }
    return nullptr;
  }

  // Defined after PoolReaper.
  void put(const std::shared_ptr<Impl>& self, const PoolKey& key, std::shared_ptr<Conn> c);

  // Closes the idle connections of a loop that shuts down.
  void drop(asio::execution_context* context) {
    std::vector<std::shared_ptr<Conn>> dropped;  // closed outside the lock
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->first.context != context) {
        ++it;
        continue;
      }
      for (auto& c : it->second) dropped.push_back(std::move(c));
      it = idle.erase(it);
    }
  }
};

namespace {

// Lives in each loop that has pooled connections and, when the loop shuts
// down, takes them out of the pools of the clients that hold them: a socket
// must not outlive its loop, and a client can outlive a caller's loop.
class PoolReaper final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PoolReaper(asio::execution_context& context) : service(context) {}

  void watch(const std::shared_ptr<Client::Impl>& client) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [](const std::weak_ptr<Client::Impl>& w) { return w.expired(); });
    for (const auto& w : clients_)
      if (!w.owner_before(client) && !client.owner_before(w)) return;
    clients_.push_back(client);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Client::Impl>> clients;
    {
      std::lock_guard lock(mu_);
      clients.swap(clients_);
    }
    for (const auto& w : clients)
      if (auto client = w.lock()) client->drop(&context());
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Client::Impl>> clients_;
};

asio::execution_context::id PoolReaper::id;

}  // namespace

void Client::Impl::put(const std::shared_ptr<Impl>& self, const PoolKey& key, std::shared_ptr<Conn> c) {
  c->idle_since = std::chrono::steady_clock::now();
  bool first_of_loop = false;
  {
    std::lock_guard lock(mu);
    auto [it, added] = idle.try_emplace(key);
    first_of_loop = added;
    if (it->second.size() < options.max_idle_per_host) it->second.push_back(std::move(c));
  }
  if (first_of_loop) asio::use_service<PoolReaper>(*key.context).watch(self);
}

namespace {

// A response body read straight from the connection: the bytes already
// read with the head first, then one read per readiness.
class ClientBody final : public BodyStream {
 public:
  ClientBody(std::weak_ptr<Client::Impl> pool, PoolKey key, std::shared_ptr<Conn> conn, std::unique_ptr<Parser> parser,
             std::optional<std::chrono::steady_clock::time_point> deadline,
             std::optional<std::chrono::steady_clock::duration> idle)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        deadline_(deadline),
        idle_(idle) {}

  Task<std::optional<StreamChunk>> next() override {
    if (!conn_) co_return std::nullopt;
    for (;;) {
      if (parser_->is_done()) {
        finish();
        co_return std::nullopt;
      }
      bool more = true;
      if (conn_->buffer.size() > 0) {
        // The body bytes that the buffer holds, at most.
        std::string chunk(conn_->buffer.size(), '\0');
        auto& body = parser_->get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        boost::system::error_code ec;
        more = feed(*parser_, conn_->buffer, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return failed(ec);
        chunk.resize(chunk.size() - body.size);
        if (!chunk.empty()) co_return StreamChunk(std::move(chunk));
        if (!more) continue;
      }
      // Under a total time limit each read is bounded by what is left of
      // it, under an idle limit by that limit, whichever ends first, on the
      // connection's own deadline.
      std::optional<std::chrono::steady_clock::time_point> due = deadline_;
      if (idle_) {
        const auto idle_due = std::chrono::steady_clock::now() + *idle_;
        if (!due || idle_due < *due) due = idle_due;
      }
      wire::Deadline* deadline = nullptr;
      if (due) {
        if (*due <= std::chrono::steady_clock::now()) co_return timed_out();
        deadline = &conn_->deadline_timer();
        deadline->expire_at(*due);
      }
      const auto remaining = parser_->content_length_remaining();
      auto task = read_more(*conn_, remaining ? static_cast<std::size_t>(*remaining) : 0);
      auto ec = co_await std::move(task);
      if (deadline) {
        deadline->clear();
        if (deadline->expired()) co_return timed_out();
      }
      if (ec == asio::error::eof) {
        // A body that runs to the close of the connection ends here; any
        // other is cut short.
        boost::system::error_code end;
        parser_->put_eof(end);
        if (end) co_return failed(end);
        continue;
      }
      if (ec) co_return failed(ec);
    }
  }

 private:
  StreamChunk failed(boost::system::error_code ec) {
    conn_.reset();
    return StreamChunk(util::unexpected(StreamError{"error reading a body from connection: " + ec.message()}));
  }

  StreamChunk timed_out() {
    conn_.reset();
    return StreamChunk(util::unexpected(StreamError{"error reading a body from connection: operation timed out"}));
  }

  void finish() {
    auto conn = std::move(conn_);
    if (!parser_->get().keep_alive()) return;
    if (auto pool = pool_.lock()) pool->put(pool, key_, std::move(conn));
  }

  std::weak_ptr<Client::Impl> pool_;
  PoolKey key_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::duration> idle_;
};

struct Exchanged {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Parser> parser;
};

struct Failure {
  ClientError error;
  bool retry = false;  // a reused connection that took no byte of the request
};

// Bounds one exchange without racing a second task against it: when the
// time runs out, whatever the exchange waits on (name lookup, connect,
// handshake, write, head read) is cancelled and the exchange reports a
// time-out. The lock only matters for callers on a multi-threaded executor,
// where the timer's handler may run beside the exchange.
struct Watch {
  explicit Watch(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::mutex mu;
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;
  bool fired = false;
  bool done = false;

  static void start(const std::shared_ptr<Watch>& w, std::chrono::steady_clock::duration limit) {
    w->timer.expires_after(limit);
    w->timer.async_wait([w](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(w->mu);
      if (w->done) return;
      w->fired = true;
      boost::system::error_code ignored;
      if (w->resolver) w->resolver->cancel();
      if (w->socket) w->socket->cancel(ignored);
    });
  }
  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
      resolver = nullptr;
      socket = nullptr;
    }
    timer.cancel();
  }
};

bool timed_out(Watch* w) {
  if (!w) return false;
  std::lock_guard lock(w->mu);
  return w->fired;
}
void watch_resolver(Watch* w, tcp::resolver* r) {
  if (!w) return;
  std::lock_guard lock(w->mu);
  w->resolver = r;
}
void watch_socket(Watch* w, tcp::socket* s) {
  if (!w) return;
  std::lock_guard lock(w->mu);
  w->socket = s;
}

Failure timeout_failure() { return Failure{error(ClientError::Kind::Timeout, "operation timed out")}; }

asio::awaitable<util::Result<std::shared_ptr<Conn>, ClientError>> connect(Client::Impl& impl, const Target& t,
                                                                          Watch* watch) {
  const Executor ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(t.host, literal_ec);
  if (!literal_ec) {
    // An address needs no lookup: the resolver would start its own thread
    // for it.
    endpoints.emplace_back(literal, t.port);
  } else {
    tcp::resolver resolver(ex);
    watch_resolver(watch, &resolver);
    auto [rec, found] = co_await resolver.async_resolve(t.host, std::to_string(t.port), tuple_awaitable);
    watch_resolver(watch, nullptr);
    if (timed_out(watch)) co_return util::unexpected(timeout_failure().error);
    if (rec) co_return util::unexpected(error(ClientError::Kind::Connect, "dns error: " + rec.message()));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  auto conn = std::make_shared<Conn>();
  tcp::socket socket(ex);
  watch_socket(watch, &socket);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  watch_socket(watch, nullptr);
  if (timed_out(watch)) co_return util::unexpected(timeout_failure().error);
  if (cec) co_return util::unexpected(error(ClientError::Kind::Connect, cec.message()));
  set_keepalive(socket, impl.options.tcp_keepalive_idle);
  if (!t.https) {
    conn->plain.emplace(std::move(socket));
    co_return conn;
  }
  auto tls_ctx = impl.tls();
  if (!tls_ctx) co_return util::unexpected(error(ClientError::Kind::Tls, tls_ctx.error()));
  conn->tls.emplace(std::move(socket), **tls_ctx);
  auto& stream = *conn->tls;
  if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
    co_return util::unexpected(error(ClientError::Kind::Tls, "cannot set the server name"));
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  watch_socket(watch, &conn->socket());
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  watch_socket(watch, nullptr);
  if (timed_out(watch)) co_return util::unexpected(timeout_failure().error);
  if (hec) co_return util::unexpected(error(ClientError::Kind::Tls, hec.message()));
  co_return conn;
}

// Connects when needed, sends the request and reads the response head, by
// `due` when there is one. Never throws.
asio::awaitable<util::Result<Exchanged, Failure>> exchange(Client::Impl& impl, const Executor& ex, const Target& t,
                                                           std::shared_ptr<Conn> conn, const ClientRequest& r,
                                                           std::optional<std::chrono::steady_clock::time_point> due) {
  try {
    const bool reused = conn != nullptr;
    if (!conn) {
      // Name lookup, connect and handshake under a watch of their own; a
      // new connection is the exception on the request road.
      std::shared_ptr<Watch> watch;
      if (due) {
        watch = std::make_shared<Watch>(ex);
        Watch::start(watch, *due - std::chrono::steady_clock::now());
      }
      auto task = connect(impl, t, watch.get());
      auto made = co_await std::move(task);
      if (watch) watch->finish();
      if (!made) co_return util::unexpected(Failure{made.error()});
      conn = std::move(made).value();
    }
    // Sending and the wait for the head are bounded by the connection's
    // own deadline, cleared whatever way this returns.
    wire::Deadline* deadline = nullptr;
    if (due) {
      deadline = &conn->deadline_timer();
      deadline->expire_at(*due);
    }
    struct Clear {
      wire::Deadline* d;
      ~Clear() {
        if (d) d->clear();
      }
    } clear{deadline};
    auto timed_out = [deadline] { return deadline && deadline->expired(); };

    // The body is sent from the caller's string in place: no copy of a
    // large prompt per attempt.
    bhttp::request<bhttp::span_body<const char>> req;
    req.version(11);
    auto verb = bhttp::string_to_verb(r.method);
    if (verb == bhttp::verb::unknown) req.method_string(r.method);
    else req.method(verb);
    req.target(t.path_query);
    bool has_host = false;
    for (const auto& e : r.headers) {
      if (iequals(e.name, "content-length") || iequals(e.name, "transfer-encoding")) continue;
      if (iequals(e.name, "host")) has_host = true;
      req.insert(e.name, e.value);
    }
    if (!has_host) req.set(bhttp::field::host, t.host_header);
    const bool body_method = verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch;
    if (!r.body.empty() || body_method) req.content_length(r.body.size());
    req.body() = bhttp::span_body<const char>::value_type(r.body.data(), r.body.size());

    std::size_t written = 0;
    boost::system::error_code wec;
    if (conn->tls) {
      auto [ec, n] = co_await bhttp::async_write(*conn->tls, req, tuple_awaitable);
      wec = ec;
      written = n;
    } else {
      // Head and body in one write where the kernel takes them.
      bhttp::request_serializer<bhttp::span_body<const char>> sr(req);
      auto task = wire::send_message(*conn->plain, sr, &written);
      wec = co_await std::move(task);
    }
    if (timed_out()) co_return util::unexpected(timeout_failure());
    if (wec) {
      // Only a pooled connection that took not one byte of the request may
      // be replaced: any byte written may have reached the provider, and a
      // request sent twice can be answered (and billed) twice.
      co_return util::unexpected(Failure{error(ClientError::Kind::Protocol, "error sending request: " + wec.message()),
                                         reused && written == 0});
    }
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (verb == bhttp::verb::head) parser->skip(true);
    // The request went out whole: whatever happens to the answer, it is
    // not sent again.
    for (;;) {
      if (conn->buffer.size() > 0) {
        boost::system::error_code ec;
        const bool more = feed(*parser, conn->buffer, ec);
        if (ec) co_return util::unexpected(Failure{error(ClientError::Kind::Protocol, ec.message())});
        if (parser->is_header_done()) break;
        if (!more) continue;
      }
      auto task = read_more(*conn);
      auto rec = co_await std::move(task);
      if (timed_out()) co_return util::unexpected(timeout_failure());
      if (rec == asio::error::eof)
        rec = conn->buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
      if (rec) co_return util::unexpected(Failure{error(ClientError::Kind::Protocol, rec.message())});
    }
    co_return Exchanged{std::move(conn), std::move(parser)};
  } catch (const std::exception& e) {
    co_return util::unexpected(Failure{error(ClientError::Kind::Protocol, e.what())});
  }
}

}  // namespace

util::Result<Client, std::string> Client::create(const Executor& /*ex*/, ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  if (impl->options.load_tls_now || !impl->options.extra_ca_pem.empty()) {
    auto tls = impl->tls();
    if (!tls) return util::unexpected(tls.error());
  }
  return Client(std::move(impl));
}

std::size_t Client::idle_connections(const std::string& origin) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle)
    if (key.origin == origin) n += list.size();
  return n;
}

asio::awaitable<util::Result<ClientResponse, ClientError>> Client::send(ClientRequest request) const {
  auto target = parse_target(request.url);
  if (!target) co_return util::unexpected(target.error());
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  PoolKey key{context_of(ex), target->origin};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.total_timeout) deadline = std::chrono::steady_clock::now() + *request.total_timeout;
  for (int attempt = 0;; ++attempt) {
    auto pooled = impl->take(key);
    // Connecting, sending and the wait for the head end by the head's
    // limit or the total one, whichever comes first.
    std::optional<std::chrono::steady_clock::time_point> due = deadline;
    if (request.header_timeout) {
      const auto head_due = std::chrono::steady_clock::now() + *request.header_timeout;
      if (!due || head_due < *due) due = head_due;
    }
    // The call and the co_await stay separate statements (GCC 12 can destroy
    // a temporary of a full-expression holding a co_await twice).
    auto task = exchange(*impl, ex, *target, std::move(pooled), request, due);
    auto outcome = co_await std::move(task);
    if (!outcome) {
      if (outcome.error().retry && attempt == 0) continue;
      co_return util::unexpected(outcome.error().error);
    }
    auto& done = outcome.value();
    ClientResponse res;
    res.status = static_cast<std::uint16_t>(done.parser->get().result_int());
    for (const auto& f : done.parser->get()) res.headers.add(std::string(f.name_string()), std::string(f.value()));
    res.body = std::make_unique<ClientBody>(impl, key, std::move(done.conn), std::move(done.parser), deadline,
                                            request.idle_timeout);
    co_return res;
  }
}

}  // namespace zentu::http
