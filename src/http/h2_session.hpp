#pragma once
// Cleartext HTTP/2 on a connection the server accepted: entered with prior
// knowledge (the client opens with the connection preface) or by the
// HTTP/1.1 "Upgrade: h2c" road. Each stream becomes one Request for the same
// Router the HTTP/1.1 side serves, and its Response goes back as HEADERS and
// DATA frames, a streamed body chunk by chunk under the peer's flow control.
// A stream the client resets drops its body stream at once, exactly as a
// client leaving an HTTP/1.1 connection does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"
#include "http/runtime.hpp"

namespace zentu::http::h2 {

// The bounds of one HTTP/2 connection.
// Streams a client may have open at once (announced in SETTINGS); requests
// still being served after their stream was reset count against it too.
inline constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Bytes of one request's header list (names, values and 32 per field, as
// HTTP/2 counts them); the same bound as an HTTP/1.1 request head.
inline constexpr std::uint32_t kMaxHeaderListBytes = 64 * 1024;
// A connection that serves no request and receives nothing for this long is
// closed with GOAWAY.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// Bytes of a streamed answer read ahead of what the peer's flow-control
// window lets out; the body stream is not read further until they drain.
inline constexpr std::size_t kStreamReadAhead = 64 * 1024;

struct Limits {
  std::uint32_t max_concurrent_streams = kMaxConcurrentStreams;
  std::uint32_t max_header_list_bytes = kMaxHeaderListBytes;
  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
};

enum class Protocol { Http1, Http2, NeedMore };

// Tells from the first bytes of a connection whether the client speaks
// HTTP/2 with prior knowledge. The request line of the preface decides; the
// session checks the rest of it.
Protocol detect(std::string_view first_bytes) noexcept;

// When an HTTP/1.1 request asks to switch to cleartext HTTP/2 ("Upgrade:
// h2c", "Connection: Upgrade, HTTP2-Settings" and one well-formed
// "HTTP2-Settings" field), its decoded SETTINGS payload.
std::optional<std::string> upgrade_settings(const Headers& headers);

// The request that switched protocols: answered on stream 1.
struct Upgrade {
  Request request;
  std::string settings;  // the decoded HTTP2-Settings payload
};

class Session {
 public:
  Session(boost::asio::ip::tcp::socket& socket, const Router& router, SocketAddress peer, Limits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until it ends: the client closes it, a protocol
  // error ends it with GOAWAY, or it drained or stayed idle. `received`
  // holds bytes already read from the socket; with `upgrade`, the 101 answer
  // is written first. Returns once every request of the connection has
  // finished. Runs on the socket's executor; never throws.
  boost::asio::awaitable<void> run(std::string received, std::optional<Upgrade> upgrade = std::nullopt);

  // Graceful stop: GOAWAY, no new streams, the open ones finish, then the
  // connection closes. Call on the socket's executor; later calls do nothing.
  void drain();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentu::http::h2
