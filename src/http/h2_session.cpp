// The HTTP/2 connection code of the server: nghttp2 does the framing, HPACK,
// flow control and protocol checks; this file turns streams into the
// handler-facing Request/Response types and runs each one as its own task on
// the connection's executor.

#include "http/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "telemetry/log.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::http::h2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "zentu_proxy::http";
constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0";
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
// Frames gathered into one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A wake-up for one waiting task on a single-threaded executor. A notify
// with nobody waiting is kept for the next wait.
class Event {
 public:
  explicit Event(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!set_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(tuple_awaitable);
    }
    set_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Fields that describe one HTTP/1.1 connection and have no meaning (and are
// refused by peers) in HTTP/2.
bool is_connection_specific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade");
}

bool status_has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Calls `fn` with each comma-separated element of a field value, trimmed.
template <typename F>
void for_each_token(std::string_view list, F fn) {
  while (!list.empty()) {
    auto comma = list.find(',');
    fn(util::unicode::trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool lists_token(const Headers& headers, std::string_view name, std::string_view token) {
  bool found = false;
  for (auto value : headers.get_all(name))
    for_each_token(value, [&](std::string_view t) { found = found || iequals(t, token); });
  return found;
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Protocol detect(std::string_view first_bytes) noexcept {
  const std::size_t n = std::min(first_bytes.size(), kPrefaceLine.size());
  if (first_bytes.substr(0, n) != kPrefaceLine.substr(0, n)) return Protocol::Http1;
  return n == kPrefaceLine.size() ? Protocol::Http2 : Protocol::NeedMore;
}

std::optional<std::string> upgrade_settings(const Headers& headers) {
  if (!lists_token(headers, "upgrade", "h2c")) return std::nullopt;
  if (!lists_token(headers, "connection", "upgrade") || !lists_token(headers, "connection", "http2-settings"))
    return std::nullopt;
  auto values = headers.get_all("http2-settings");
  if (values.size() != 1) return std::nullopt;
  auto payload = util::crypto::base64url_decode(util::unicode::trim(values.front()));
  // A SETTINGS payload is a list of six-byte entries.
  if (!payload || payload->size() % 6 != 0) return std::nullopt;
  return payload;
}

namespace {

// One request stream. Owned by the session's table while nghttp2 knows it,
// and by its task while that runs.
struct Stream {
  Stream(std::int32_t stream_id, const Executor& ex) : id(stream_id), space(ex) {}

  std::int32_t id;
  Request req;
  std::optional<std::string> authority;
  std::string cookie;  // cookie fields, joined as one HTTP/1.1 field
  std::size_t header_bytes = 0;
  bool header_overflow = false;
  bool head_only = false;
  Router::Match match;

  bool started = false;  // the task runs (or ran)
  bool closed = false;   // reset, finished, or the connection is gone
  bool pumping = false;  // the task reads a streamed body

  // The answer's body bytes not yet framed: [out_off, out.size()).
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool out_failed = false;  // the body stream failed after these bytes
  bool deferred = false;    // nghttp2 waits for more bytes
  Event space;              // wakes the body reader when bytes went out
  asio::cancellation_signal cancel;
  std::unique_ptr<BodyStream> body;

  std::size_t pending() const { return out.size() - out_off; }
};

}  // namespace

struct Session::Impl {
  Impl(tcp::socket& s, const Router& r, SocketAddress p, Limits l)
      : socket(s), router(r), peer(std::move(p)), limits(l), ex(s.get_executor()), write_wanted(ex), tasks_idle(ex) {}
  ~Impl() {
    if (ng) nghttp2_session_del(ng);
  }

  tcp::socket& socket;
  const Router& router;
  SocketAddress peer;
  Limits limits;
  Executor ex;
  nghttp2_session* ng = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  Event write_wanted;
  Event tasks_idle;
  std::size_t tasks = 0;
  bool dead = false;  // the connection is gone: nothing more is sent
  bool draining = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::string outbuf;
  std::array<std::uint8_t, kReadBuffer> inbuf{};

  // ---- nghttp2 callbacks ----

  static Impl& self(void* user) { return *static_cast<Impl*>(user); }
  Stream* find(std::int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id)); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& m = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Requests whose stream was reset while their handler still runs hold
    // no stream in nghttp2's count, but hold work here.
    if (m.tasks >= m.limits.max_concurrent_streams) {
      nghttp2_submit_rst_stream(m.ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto s = std::make_shared<Stream>(frame->hd.stream_id, m.ex);
    s->req.peer = m.peer;
    nghttp2_session_set_stream_user_data(m.ng, s->id, s.get());
    m.streams.emplace(s->id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& m = self(user);
    // Trailers are read and dropped, as on HTTP/1.1.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = m.find(frame->hd.stream_id);
    if (!s || s->header_overflow) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > m.limits.max_header_list_bytes) {
      s->header_overflow = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.starts_with(':')) {
      // nghttp2 has checked the pseudo-header fields (known, once each,
      // before the others, the required ones present).
      if (n == ":method") s->req.method = v;
      else if (n == ":path") s->req.target = v;
      else if (n == ":authority") s->authority = std::string(v);
    } else if (n == "cookie") {
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += v;
    } else {
      s->req.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& m = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = m.find(frame->hd.stream_id);
    if (!s) return 0;
    auto owned = m.streams.at(s->id);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) m.headers_done(owned);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !owned->started) m.start(owned);
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto& m = self(user);
    Stream* s = m.find(stream_id);
    if (!s || s->started) return 0;
    std::string& body = s->req.body;
    if (len > s->match.limit.max_bytes - body.size()) {
      m.over_limit(m.streams.at(stream_id));
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& m = self(user);
    auto it = m.streams.find(stream_id);
    if (it == m.streams.end()) return 0;
    auto s = std::move(it->second);
    m.streams.erase(it);
    m.close_stream(*s);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.pending());
    // The client must not take a cut-off answer for a whole one: after the
    // bytes that were produced, the stream is reset with INTERNAL_ERROR.
    if (n == 0 && s.out_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (n == 0 && !s.out_eof) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, s.out.data() + s.out_off, n);
    s.out_off += n;
    if (s.pending() == 0) {
      s.out.clear();
      s.out_off = 0;
      if (s.out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    s.space.notify();
    return static_cast<ssize_t>(n);
  }

  // ---- streams ----

  void headers_done(const std::shared_ptr<Stream>& s) {
    Request& req = s->req;
    if (!s->cookie.empty()) req.headers.add("cookie", std::move(s->cookie));
    s->head_only = req.method == "HEAD";
    s->match = router.match(req.method, req.path());
    if (s->header_overflow) return start(s, Response(431));
    // Handlers and the control plane's host check read `host`; HTTP/2
    // carries it as :authority. Two that disagree make the request
    // ambiguous, so it is refused.
    if (s->authority) {
      auto host = req.headers.get("host");
      if (host && !iequals(*host, *s->authority)) return start(s, Response(400));
      if (!host) req.headers.add("host", *s->authority);
    }
    // A declared length over the limit is answered before any DATA is read;
    // one within it is room to read the body into.
    if (auto declared = req.headers.get("content-length")) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
      if (ec != std::errc() || end != declared->data() + declared->size()) return;
      if (length > s->match.limit.max_bytes) return over_limit(s);
      req.body.reserve(static_cast<std::size_t>(length));
    }
  }

  // The body grew past the route's limit: a 413 now, or the handler runs
  // with what arrived and the reason, as the route asks.
  void over_limit(const std::shared_ptr<Stream>& s) {
    if (s->match.limit.reject_with_413 || !s->match.handler) return start(s, payload_too_large());
    s->req.body_error = "length limit exceeded";
    start(s);
  }

  void close_stream(Stream& s) {
    s.closed = true;
    // A body stream read for a stream that is gone is dropped at once.
    if (s.pumping) s.cancel.emit(asio::cancellation_type::terminal);
    s.space.notify();
  }

  void start(std::shared_ptr<Stream> s, std::optional<Response> ready = std::nullopt) {
    s->started = true;
    ++tasks;
    auto done = [this, s](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ZLOG_DEBUG(kLogTarget, "HTTP/2 stream ended with an error", {"error", ex.what()});
        } catch (...) {
        }
      }
      s->body.reset();
      if (--tasks == 0) {
        last_activity = std::chrono::steady_clock::now();
        tasks_idle.notify();
      }
    };
    asio::co_spawn(ex, serve_stream(s, std::move(ready)),
                   asio::bind_cancellation_slot(s->cancel.slot(), asio::bind_executor(ex, std::move(done))));
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> s, std::optional<Response> ready) {
    Response res;
    if (ready) {
      res = std::move(*ready);
    } else if (!s->match.handler) {
      res = std::move(*s->match.immediate);
    } else {
      auto task = call_handler(*s->match.handler, std::move(s->req));
      Response handled = co_await std::move(task);
      res = std::move(handled);
    }
    // The client reset the stream or left while the handler ran: the answer,
    // and a streamed body with it, is dropped unread.
    if (s->closed || dead) co_return;
    auto body = submit(*s, std::move(res));
    if (!body) co_return;
    s->body = std::move(body);
    co_await pump(*s);
  }

  // Queues the answer's HEADERS (and its whole body); returns a streamed
  // body that is still to be sent.
  std::unique_ptr<BodyStream> submit(Stream& s, Response res) {
    unsigned status = res.status >= 200 && res.status <= 999 ? res.status : 500;
    const bool no_body = status_has_no_body(status);
    const bool streamed = res.is_streamed();
    char status_text[4];
    auto status_end = std::to_chars(status_text, status_text + sizeof status_text, status).ptr;
    std::string length;
    std::vector<nghttp2_nv> nva;
    nva.reserve(res.headers.size() + 2);
    nva.push_back(make_nv(":status", std::string_view(status_text, status_end - status_text)));
    for (const auto& e : res.headers) {
      if (is_connection_specific(e.name) || iequals(e.name, "content-length")) continue;
      nva.push_back(make_nv(e.name, e.value));
    }
    // As on HTTP/1.1, a HEAD keeps the length the GET would have; a streamed
    // answer has none to announce.
    if (!no_body && !streamed) {
      length = std::to_string(res.body.size());
      nva.push_back(make_nv("content-length", length));
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Impl::read_body;
    bool with_data = false;
    if (!s.head_only && !no_body) {
      if (streamed) {
        with_data = true;
      } else if (!res.body.empty()) {
        s.out = std::move(res.body);
        s.out_eof = true;
        with_data = true;
      }
    }
    int rv = nghttp2_submit_response(ng, s.id, nva.data(), nva.size(), with_data ? &provider : nullptr);
    write_wanted.notify();
    if (rv != 0) {
      ZLOG_DEBUG(kLogTarget, "HTTP/2 response not sent", {"error", nghttp2_strerror(rv)});
      return nullptr;
    }
    return with_data && streamed ? std::move(res.stream) : nullptr;
  }

  // Feeds a streamed body to nghttp2, reading ahead of the peer's
  // flow-control window by at most kStreamReadAhead bytes. Never throws: a
  // failure of the stream, a reset or a cancellation ends it.
  asio::awaitable<void> pump(Stream& s) {
    s.pumping = true;
    try {
      for (;;) {
        while (!s.closed && s.pending() >= kStreamReadAhead) co_await s.space.wait();
        if (s.closed) break;
        auto item = co_await s.body->next();
        if (s.closed) break;
        const bool failed = item && !item->has_value();
        if (failed) {
          ZLOG_DEBUG(kLogTarget, "streamed body failed", {"error", item->error().message});
          s.out_failed = true;
        } else if (!item) {
          s.out_eof = true;
        } else if (s.pending() == 0) {
          s.out = std::move(item->value());
          s.out_off = 0;
        } else {
          s.out.erase(0, s.out_off);
          s.out_off = 0;
          s.out += item->value();
        }
        if (s.deferred) {
          s.deferred = false;
          nghttp2_session_resume_data(ng, s.id);
        }
        write_wanted.notify();
        if (!item || failed) break;
      }
    } catch (const std::exception& e) {
      ZLOG_DEBUG(kLogTarget, "streamed body stopped", {"error", e.what()});
    } catch (...) {
    }
    s.pumping = false;
    // Destroyed here, whatever the outcome: the body has ended, failed or
    // lost its client, so nothing will read it again.
    s.body.reset();
  }

  // ---- the connection ----

  // The server's connection preface: its SETTINGS, queued before anything
  // else can be.
  void open_session() {
    std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_bytes},
    }};
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }

  // Opens stream 1 for the request that asked to switch and starts serving it.
  void take_upgrade(Upgrade& upgrade) {
    Request& req = upgrade.request;
    // The fields that asked for the switch belong to the HTTP/1.1 hop.
    for (auto name : {"upgrade", "http2-settings", "connection"}) req.headers.remove(name);
    const bool head = req.method == "HEAD";
    auto s = std::make_shared<Stream>(1, ex);
    int rv = nghttp2_session_upgrade2(ng, reinterpret_cast<const std::uint8_t*>(upgrade.settings.data()),
                                      upgrade.settings.size(), head ? 1 : 0, s.get());
    if (rv != 0) {
      ZLOG_DEBUG(kLogTarget, "HTTP/2 upgrade refused", {"error", nghttp2_strerror(rv)});
      nghttp2_session_terminate_session(ng, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    s->head_only = head;
    s->match = router.match(req.method, req.path());
    s->req = std::move(req);
    streams.emplace(1, s);
    start(s);
  }

  void feed(const std::uint8_t* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(ng, data, n);
    if (rv < 0) {
      // A bad preface, a flood, a broken header block and the like: the
      // connection ends with GOAWAY; other connections never notice.
      ZLOG_DEBUG(kLogTarget, "HTTP/2 connection error", {"error", nghttp2_strerror(static_cast<int>(rv))});
      nghttp2_session_terminate_session(ng,
                                        rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    }
    write_wanted.notify();
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      if (!nghttp2_session_want_read(ng)) {
        // Nothing more is taken in; the writer ends the connection once
        // its last frames (a GOAWAY) are out.
        asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
        co_await forever.async_wait(tuple_awaitable);
        co_return;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(inbuf), tuple_awaitable);
      if (ec) co_return;  // the client closed the connection or it failed
      last_activity = std::chrono::steady_clock::now();
      feed(inbuf.data(), n);
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      outbuf.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(ng, &data);
        if (n < 0) {
          ZLOG_DEBUG(kLogTarget, "HTTP/2 send failed", {"error", nghttp2_strerror(static_cast<int>(n))});
          co_return;
        }
        if (n == 0) break;
        outbuf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (outbuf.size() >= kWriteBatch) break;
      }
      if (!outbuf.empty()) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(outbuf), tuple_awaitable);
        if (ec) co_return;
        continue;
      }
      // Both sides are done (GOAWAY sent or received and no stream open).
      if (!nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng)) co_return;
      co_await write_wanted.wait();
    }
  }

  asio::awaitable<void> idle_watch() {
    asio::steady_timer timer(ex);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (tasks == 0 && now - last_activity >= limits.idle_timeout) {
        nghttp2_session_terminate_session(ng, NGHTTP2_NO_ERROR);
        write_wanted.notify();
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(tuple_awaitable);
        co_return;
      }
      timer.expires_at(tasks == 0 ? last_activity + limits.idle_timeout : now + limits.idle_timeout);
      auto [ec] = co_await timer.async_wait(tuple_awaitable);
      if (ec) co_return;
    }
  }

  // The connection is gone: every stream loses its client; returns once
  // every task has finished.
  asio::awaitable<void> finish() {
    dead = true;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    for (auto& [id, s] : streams) close_stream(*s);
    while (tasks > 0) co_await tasks_idle.wait();
    streams.clear();
  }
};

namespace {

struct Callbacks {
  nghttp2_session_callbacks* cbs = nullptr;
  Callbacks() {
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::Impl::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::Impl::on_stream_close);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(cbs); }
};

}  // namespace

Session::Session(tcp::socket& socket, const Router& router, SocketAddress peer, Limits limits)
    : impl_(std::make_unique<Impl>(socket, router, std::move(peer), limits)) {
  static const Callbacks callbacks;
  if (nghttp2_session_server_new(&impl_->ng, callbacks.cbs, impl_.get()) != 0) throw std::bad_alloc();
  impl_->open_session();
}

Session::~Session() = default;

void Session::drain() {
  auto& m = *impl_;
  if (m.draining || m.dead) return;
  m.draining = true;
  nghttp2_submit_goaway(m.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m.ng), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  m.write_wanted.notify();
}

asio::awaitable<void> Session::run(std::string received, std::optional<Upgrade> upgrade) {
  auto& m = *impl_;
  try {
    bool open = true;
    if (upgrade) {
      // Stream 1 is open before anything can be awaited (and a drain
      // arrive); its frames go out after the 101.
      m.take_upgrade(*upgrade);
      auto [ec, n] = co_await asio::async_write(m.socket, asio::buffer(kSwitching), tuple_awaitable);
      open = !ec;
    }
    if (open) {
      if (!received.empty()) m.feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
      co_await (m.write_loop() || m.read_loop() || m.idle_watch());
    }
  } catch (const std::exception& e) {
    ZLOG_DEBUG(kLogTarget, "HTTP/2 connection ended with an error", {"error", e.what()});
  }
  co_await m.finish();
}

}  // namespace zentu::http::h2
