// The HTTP/1.1 connection code of the server, and where a connection turns
// to HTTP/2 (h2_session.cpp). Beast stays in this file: the handler-facing
// types are converted here.

#include "http/server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/h2_session.hpp"
#include "http/wire.hpp"
#include "telemetry/log.hpp"

namespace zentu::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "zentu_proxy::http";
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bytes a client may send ahead (pipelining) while a streamed answer runs.
constexpr std::size_t kReadAheadLimit = 64 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One open connection, as seen by stop(). Touched only on the connection's
// executor.
struct ConnHandle {
  Executor ex;
  tcp::socket* socket = nullptr;
  bool idle = false;          // waiting for the next request head
  h2::Session* h2 = nullptr;  // the connection speaks HTTP/2
};

// The peer as its socket saw it: an IPv4 client of a dual-stack listener
// stays the IPv6 address ::ffff:a.b.c.d, so address checks see its family.
SocketAddress to_socket_address(const tcp::endpoint& ep) { return SocketAddress{ep.address().to_string(), ep.port()}; }

bool status_has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Copies the handler's headers onto a Beast header, leaving out the framing
// fields the connection computes itself.
template <typename Fields>
void fill_head(bhttp::header<false, Fields>& out, const Response& res, bool keep_alive) {
  out.version(11);
  out.result(res.status >= 100 && res.status <= 999 ? res.status : 500);
  for (const auto& e : res.headers) {
    if (iequals(e.name, "content-length") || iequals(e.name, "transfer-encoding")) continue;
    if (!keep_alive && iequals(e.name, "connection")) continue;
    out.insert(e.name, e.value);
  }
  if (!keep_alive) out.set(bhttp::field::connection, "close");
}

// The one deadline a connection is under at a time (request head, pause in
// a body, idle keep-alive), or none while a request is being answered. When
// it passes, the socket's pending operation is cancelled and the connection
// ends quietly.
using wire::Deadline;

// The bytes of a buffer sequence as one list, for wire::send.
template <typename Buffers>
std::vector<asio::const_buffer> buffer_list(const Buffers& seq, std::vector<asio::const_buffer> out = {}) {
  for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it)
    out.push_back(asio::const_buffer(*it));
  return out;
}

// The head of a response as text, written by Beast's serializer.
template <typename Message>
std::string head_text(Message& msg) {
  bhttp::serializer<false, bhttp::empty_body, typename Message::fields_type> sr(msg);
  sr.split(true);
  std::string out;
  while (!sr.is_header_done()) {
    boost::system::error_code ec;
    std::size_t size = 0;
    sr.next(ec, [&](boost::system::error_code&, const auto& seq) {
      for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
        const asio::const_buffer b(*it);
        out.append(static_cast<const char*>(b.data()), b.size());
        size += b.size();
      }
    });
    if (ec) break;
    sr.consume(size);
  }
  return out;
}

}  // namespace

struct Server::Impl {
  Executor ex;
  asio::strand<Executor> acceptor_strand;
  tcp::acceptor acceptor;
  Router router;
  ConnectionLimits limits;
  SocketAddress local;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnHandle>> conns;
  std::uint64_t next_id = 0;

  // Where connections run: round the runtime's single-threaded workers, or
  // strands of `ex` outside a runtime.
  WorkerExecutors workers;

  Impl(const Executor& e, Router r, ConnectionLimits l)
      : ex(e),
        acceptor_strand(asio::make_strand(e)),
        acceptor(acceptor_strand),
        router(std::move(r)),
        limits(l),
        workers(e) {}

  std::size_t open_count() const {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

namespace {

enum class PumpEnd { Finished, Failed };

// Sends a streamed body as chunks, the response head together with the
// first one. Never throws: a failure of the stream or of a write, or a
// cancellation, ends the pump.
asio::awaitable<PumpEnd> pump_stream(tcp::socket& socket, BodyStream& body, std::string head) {
  try {
    for (;;) {
      auto item = co_await body.next();
      std::vector<asio::const_buffer> out;
      if (!head.empty()) out.push_back(asio::buffer(head));
      if (!item) {
        // The chunk objects hold the size lines the buffers point to.
        const auto last = bhttp::make_chunk_last();
        out = buffer_list(last, std::move(out));
        auto task = wire::send(socket, std::move(out));
        auto ec = co_await std::move(task);
        co_return ec ? PumpEnd::Failed : PumpEnd::Finished;
      }
      if (!item->has_value()) {
        ZLOG_DEBUG(kLogTarget, "streamed body failed", {"error", item->error().message});
        co_return PumpEnd::Failed;
      }
      const std::string& bytes = item->value();
      if (bytes.empty()) continue;  // an empty chunk would end the body
      const auto chunk = bhttp::make_chunk(asio::buffer(bytes));
      out = buffer_list(chunk, std::move(out));
      auto task = wire::send(socket, std::move(out));
      auto ec = co_await std::move(task);
      if (ec) co_return PumpEnd::Failed;
      head.clear();
    }
  } catch (const std::exception& e) {
    ZLOG_DEBUG(kLogTarget, "streamed body stopped", {"error", e.what()});
  } catch (...) {
  }
  co_return PumpEnd::Failed;
}

// Completes when the client closes the connection (or it fails). Bytes the
// client sends ahead are kept for the next request.
asio::awaitable<void> watch_peer(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    if (buffer.size() >= kReadAheadLimit) {
      // Enough read ahead: stop watching until the stream ends.
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(tuple_awaitable);
      co_return;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (ec) co_return;
    buffer.commit(n);
  }
}

// Writes the response, its head and body in one write where the kernel
// takes them; returns whether the connection can carry another request.
asio::awaitable<bool> write_response(tcp::socket& socket, beast::flat_buffer& buffer, Response res, bool head_only,
                                     bool keep_alive) {
  if (res.stream && !head_only) {
    bhttp::response<bhttp::empty_body> head;
    fill_head(head, res, keep_alive);
    head.chunked(true);
    std::string head_bytes = head_text(head);
    auto outcome = co_await (pump_stream(socket, *res.stream, std::move(head_bytes)) || watch_peer(socket, buffer));
    // Destroyed here, whatever the outcome: the client is gone or the body
    // has ended, so nothing will read it again.
    res.stream.reset();
    co_return outcome.index() == 0 && std::get<0>(outcome) == PumpEnd::Finished&& keep_alive;
  }
  // A HEAD of a streamed answer has no length to announce.
  const bool streamed = res.is_streamed();
  res.stream.reset();

  unsigned status = res.status;
  if (head_only || status_has_no_body(status)) {
    bhttp::response<bhttp::empty_body> head;
    fill_head(head, res, keep_alive);
    if (!status_has_no_body(status) && !streamed) head.content_length(res.body.size());
    const std::string text = head_text(head);
    const asio::const_buffer bytes = asio::buffer(text);
    auto ec = co_await wire::send(socket, bytes);
    co_return !ec && keep_alive;
  }
  bhttp::response<bhttp::string_body> full;
  fill_head(full.base(), res, keep_alive);
  full.content_length(res.body.size());
  full.body() = std::move(res.body);
  bhttp::response_serializer<bhttp::string_body> sr(full);
  auto ec = co_await wire::send_message(socket, sr);
  co_return !ec && keep_alive;
}

// Serves the rest of the connection as HTTP/2.
asio::awaitable<void> serve_http2(Server::Impl& impl, ConnHandle& handle, tcp::socket& socket, std::string received,
                                  std::optional<h2::Upgrade> upgrade, const SocketAddress& peer) {
  h2::Session session(socket, impl.router, peer);
  handle.h2 = &session;
  if (impl.stopping.load()) session.drain();
  auto task = session.run(std::move(received), std::move(upgrade));
  co_await std::move(task);
  handle.h2 = nullptr;
}

// Reads the first bytes of a connection: when they open HTTP/2 with prior
// knowledge, serves the whole connection as HTTP/2 and returns true.
// Otherwise they stay in `buffer` for the HTTP/1.1 parser, which would have
// read them anyway.
asio::awaitable<bool> serve_if_http2(Server::Impl& impl, ConnHandle& handle, tcp::socket& socket,
                                     beast::flat_buffer& buffer, const SocketAddress& peer, Deadline& deadline) {
  auto seen = [&] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
  auto protocol = h2::Protocol::NeedMore;
  handle.idle = true;
  while (protocol == h2::Protocol::NeedMore) {
    auto ec = co_await wire::read_once(socket, buffer);
    if (ec) break;  // the HTTP/1.1 loop meets the same end
    protocol = h2::detect(seen());
  }
  handle.idle = false;
  if (protocol != h2::Protocol::Http2) co_return false;
  // HTTP/2 keeps its own idle deadline.
  deadline.clear();
  std::string received(seen());
  buffer.consume(buffer.size());
  auto task = serve_http2(impl, handle, socket, std::move(received), std::nullopt, peer);
  co_await std::move(task);
  co_return true;
}

// After the refusal of a body too large to read: tells the client the answer
// is complete (half-close), then reads and throws away what it still sends,
// up to the drain bound and while it keeps sending. A client that uploads
// the whole body before reading the answer thus gets the refusal instead of
// a connection reset by unread data.
asio::awaitable<void> discard_refused_body(tcp::socket& socket, beast::flat_buffer& buffer, Deadline& deadline,
                                           const ConnectionLimits& limits) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::size_t discarded = buffer.size();
  buffer.consume(buffer.size());
  while (discarded < limits.refused_body_drain_bytes) {
    deadline.expire_after(limits.body_idle_timeout);
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(16 * 1024), tuple_awaitable);
    if (rec) break;
    discarded += n;
  }
  deadline.clear();
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Feeds `buffer` to the parser: true when the parser wants more bytes than
// the buffer holds, false when it has taken a part; the parser's error.
bool feed(RequestParser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == bhttp::error::need_more) {
    ec = {};
    return true;
  }
  return !ec && used == 0;
}

// Parses a request head from what `buffer` holds, reading more as needed.
asio::awaitable<boost::system::error_code> read_head(tcp::socket& socket, beast::flat_buffer& buffer,
                                                     RequestParser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const bool more = feed(parser, buffer, ec);
      if (ec) co_return ec;
      if (parser.is_header_done()) co_return ec;
      if (!more) continue;
    }
    auto ec = co_await wire::read_once(socket, buffer);
    if (ec == asio::error::eof)
      co_return buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec) co_return ec;
  }
}

// Parses the rest of a body from what `buffer` holds, reading more as
// needed, each read under the body's idle deadline.
asio::awaitable<boost::system::error_code> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                                     RequestParser& parser, Deadline& deadline,
                                                     const ConnectionLimits& limits) {
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const bool more = feed(parser, buffer, ec);
      if (ec) co_return ec;
      if (!more) continue;
    }
    deadline.expire_after(limits.body_idle_timeout);
    const auto remaining = parser.content_length_remaining();
    auto ec = co_await wire::read_once(socket, buffer, remaining ? static_cast<std::size_t>(*remaining) : 0);
    if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
  }
  co_return boost::system::error_code{};
}

// Serves one request whose head has been read; returns whether the
// connection stays open.
asio::awaitable<bool> serve_one(Server::Impl& impl, ConnHandle& handle, tcp::socket& socket, beast::flat_buffer& buffer,
                                RequestParser& parser, const SocketAddress& peer, Deadline& deadline) {
  auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.peer = peer;
  bool keep_alive = head.keep_alive();

  Router::Match match = impl.router.match(req.method, req.path());
  const std::size_t limit = match.limit.max_bytes;
  bool too_large = false;
  if (!parser.is_done()) {
    auto declared = parser.content_length();
    if (declared && *declared > limit) {
      too_large = true;
    } else {
      auto expect = head[bhttp::field::expect];
      if (iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const asio::const_buffer bytes = asio::buffer(kContinue);
        auto ec = co_await wire::send(socket, bytes);
        if (ec) co_return false;
      }
      parser.body_limit(limit);
      auto ec = co_await read_body(socket, buffer, parser, deadline, impl.limits);
      deadline.clear();
      if (ec == bhttp::error::body_limit) too_large = true;
      else if (ec) co_return false;
    }
  }
  if (too_large) {
    // The rest of the body stays unread, so the connection cannot be reused;
    // it is discarded once the answer has gone out.
    keep_alive = false;
    if (match.limit.reject_with_413 || !match.handler) {
      co_await write_response(socket, buffer, payload_too_large(), false, false);
      co_await discard_refused_body(socket, buffer, deadline, impl.limits);
      co_return false;
    }
    req.body_error = "length limit exceeded";
  }

  req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(head.body());
  const bool head_only = req.method == "HEAD";

  // "Upgrade: h2c": the connection goes on in HTTP/2, starting with the
  // answer to this request on stream 1.
  if (!req.body_error && !impl.stopping.load()) {
    if (auto settings = h2::upgrade_settings(req.headers)) {
      std::optional<h2::Upgrade> upgrade(h2::Upgrade{std::move(req), std::move(*settings)});
      // The call and the co_await stay separate statements (GCC 12, see
      // call_handler).
      auto task = serve_http2(impl, handle, socket, beast::buffers_to_string(buffer.data()), std::move(upgrade), peer);
      co_await std::move(task);
      co_return false;
    }
  }

  Response res;
  if (!match.handler) {
    res = std::move(*match.immediate);
  } else {
    auto task = call_handler(*match.handler, std::move(req));
    Response handled = co_await std::move(task);
    res = std::move(handled);
  }
  keep_alive = keep_alive && !impl.stopping.load();
  const bool open = co_await write_response(socket, buffer, std::move(res), head_only, keep_alive);
  if (too_large) {
    co_await discard_refused_body(socket, buffer, deadline, impl.limits);
    co_return false;
  }
  co_return open;
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::Impl> impl, std::uint64_t id,
                                     std::shared_ptr<ConnHandle> handle, tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  SocketAddress peer = ec ? SocketAddress{} : to_socket_address(remote);
  handle->socket = &socket;
  beast::flat_buffer buffer;
  const ConnectionLimits& limits = impl->limits;
  Deadline deadline(socket);
  // The first head is due a head's time after the connection was accepted.
  deadline.expire_after(limits.head_timeout);
  try {
    const bool http2 = co_await serve_if_http2(*impl, *handle, socket, buffer, peer, deadline);
    // A connection that sent nothing before its head deadline ends here.
    for (bool first = true; !http2 && !deadline.expired(); first = false) {
      if (impl->stopping.load()) break;
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      // The route's limit is applied once the head names the route.
      parser.body_limit(boost::none);
      handle->idle = true;
      if (!first) {
        if (buffer.size() == 0) {
          // Idle keep-alive: the read that waits for the next request
          // takes its first bytes, usually all of it.
          deadline.expire_after(limits.keep_alive_timeout);
          auto wait_ec = co_await wire::read_once(socket, buffer);
          if (wait_ec) break;
        }
        deadline.expire_after(limits.head_timeout);
      }
      auto read_ec = co_await read_head(socket, buffer, parser);
      handle->idle = false;
      if (read_ec) {
        const bool quiet = deadline.expired() || read_ec == bhttp::error::end_of_stream ||
                           read_ec == asio::error::operation_aborted || read_ec == asio::error::eof ||
                           read_ec == asio::error::connection_reset;
        if (!quiet) co_await write_response(socket, buffer, Response(400), false, false);
        break;
      }
      deadline.clear();
      if (!co_await serve_one(*impl, *handle, socket, buffer, parser, peer, deadline)) break;
    }
  } catch (const std::exception& e) {
    ZLOG_DEBUG(kLogTarget, "connection ended with an error", {"error", e.what()});
  }
  handle->socket = nullptr;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  std::lock_guard lock(impl->mu);
  impl->conns.erase(id);
}

// A connection over the listener's bound: a best-effort 503 that never
// waits, then the connection is closed. The connections already held are
// not touched.
void refuse(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  socket.close(ec);
  ZLOG_DEBUG(kLogTarget, "connection refused: listener at its connection bound");
}

asio::awaitable<util::Result<void, std::string>> accept_loop(std::shared_ptr<Server::Impl> impl) {
  for (;;) {
    // A worker runs on one thread, so its connections need no strand; a
    // shared multi-threaded executor does.
    Executor conn_ex = impl->workers.next();
    if (!impl->workers.single_threaded()) conn_ex = asio::make_strand(conn_ex);
    auto [ec, socket] = co_await impl->acceptor.async_accept(conn_ex, tuple_awaitable);
    if (impl->stopping.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: back off, then accept again.
      ZLOG_DEBUG(kLogTarget, "accept failed", {"error", ec.message()});
      asio::steady_timer pause(impl->acceptor_strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (impl->open_count() >= impl->limits.max_connections) {
      refuse(socket);
      continue;
    }
    // Streamed answers go out as many small writes: without this, Nagle's
    // algorithm holds each one back until the peer's delayed ACK (~40 ms).
    boost::system::error_code nd_ec;
    socket.set_option(tcp::no_delay(true), nd_ec);
    auto handle = std::make_shared<ConnHandle>();
    handle->ex = conn_ex;
    std::uint64_t id;
    {
      std::lock_guard lock(impl->mu);
      id = impl->next_id++;
      impl->conns.emplace(id, handle);
    }
    asio::co_spawn(conn_ex, run_connection(impl, id, handle, std::move(socket)), asio::detached);
  }
  // Draining: wait for the open connections to end.
  asio::steady_timer tick(impl->acceptor_strand);
  while (impl->open_count() > 0) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(tuple_awaitable);
  }
  co_return util::Result<void, std::string>{};
}

}  // namespace

util::Result<std::shared_ptr<Server>, std::string> Server::bind(const Executor& ex, const SocketAddress& address,
                                                                Router router, ConnectionLimits limits) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return util::unexpected("invalid IP address: " + address.ip);
  auto impl = std::make_shared<Impl>(ex, std::move(router), limits);
  tcp::endpoint endpoint(ip, address.port);
  auto& acc = impl->acceptor;
  if (acc.open(endpoint.protocol(), ec); ec) return util::unexpected(ec.message());
  if (acc.set_option(tcp::acceptor::reuse_address(true), ec); ec) return util::unexpected(ec.message());
  if (acc.bind(endpoint, ec); ec) return util::unexpected(ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return util::unexpected(ec.message());
  auto local = acc.local_endpoint(ec);
  if (ec) return util::unexpected(ec.message());
  impl->local = SocketAddress{local.address().to_string(), local.port()};
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

SocketAddress Server::local_address() const { return impl_->local; }

std::size_t Server::open_connections() const { return impl_->open_count(); }

asio::awaitable<util::Result<void, std::string>> Server::serve() {
  co_return co_await asio::co_spawn(impl_->acceptor_strand, accept_loop(impl_), asio::use_awaitable);
}

namespace {

asio::awaitable<void> stop_when_done(std::shared_ptr<Server::Impl> impl, asio::awaitable<void> shutdown, Server* self) {
  bool fired = false;
  try {
    co_await std::move(shutdown);
    fired = true;
  } catch (...) {
  }
  if (fired) self->stop();
  // Stays pending: only the end of serve() completes the pair.
  asio::steady_timer forever(impl->acceptor_strand, asio::steady_timer::time_point::max());
  co_await forever.async_wait(tuple_awaitable);
}

asio::awaitable<util::Result<void, std::string>> serve_caught(Server* self) {
  try {
    co_return co_await self->serve();
  } catch (const std::exception& e) {
    co_return util::unexpected(std::string(e.what()));
  }
}

asio::awaitable<util::Result<void, std::string>> serve_until(std::shared_ptr<Server::Impl> impl,
                                                             asio::awaitable<void> shutdown, Server* self) {
  auto outcome = co_await (serve_caught(self) || stop_when_done(impl, std::move(shutdown), self));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return util::Result<void, std::string>{};
}

}  // namespace

asio::awaitable<util::Result<void, std::string>> Server::serve_with_graceful_shutdown(asio::awaitable<void> shutdown) {
  // Both halves run on the listener's strand. On a multi-threaded executor
  // the end of serve() could otherwise cancel the watcher while it is
  // between its stop() and its wait, and the cancel would be lost.
  auto task =
      asio::co_spawn(impl_->acceptor_strand, serve_until(impl_, std::move(shutdown), this), asio::use_awaitable);
  auto result = co_await std::move(task);
  co_return result;
}

void Server::stop() {
  auto impl = impl_;
  if (impl->stopping.exchange(true)) return;
  asio::post(impl->acceptor_strand, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<ConnHandle>> open;
  {
    std::lock_guard lock(impl->mu);
    for (auto& [id, h] : impl->conns) open.push_back(h);
  }
  for (auto& h : open) {
    asio::post(h->ex, [h] {
      if (h->h2) {
        h->h2->drain();
      } else if (h->socket && h->idle) {
        boost::system::error_code ec;
        h->socket->cancel(ec);
      }
    });
  }
}

}  // namespace zentu::http
