#pragma once
// The outbound HTTP client: HTTP/1.1 over TCP or TLS (system CA store, host
// name verification, SNI), a pool of idle connections per event loop,
// scheme, host and port, TCP keep-alive, a per-attempt time-out chosen by
// the caller, and response bodies read chunk by chunk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "http/message.hpp"
#include "http/runtime.hpp"
#include "util/result.hpp"

namespace zentu::http {

struct ClientOptions {
  std::size_t max_idle_per_host = 8;
  // Idle time before the first TCP keep-alive probe.
  std::chrono::seconds tcp_keepalive_idle{60};
  // Idle pooled connections older than this are closed instead of reused.
  std::chrono::seconds pool_idle_timeout{90};
  // Extra trusted certificates (PEM), on top of the system store.
  std::string extra_ca_pem;
  // Sets up TLS (reads the system CA store) at creation instead of on the
  // first https exchange: for a long-lived client whose first request
  // should not wait for it.
  bool load_tls_now = false;
};

struct ClientError {
  enum class Kind { InvalidUrl, Connect, Timeout, Tls, Protocol };
  Kind kind;
  std::string message;  // e.g. "connection refused"

  bool is_timeout() const noexcept { return kind == Kind::Timeout; }
  // e.g. "connect error: Connection refused"
  std::string to_string() const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;
  std::string body;
  // Bounds connecting, sending and waiting for the response head; the body
  // is not bounded by it. None: no limit.
  std::optional<std::chrono::steady_clock::duration> header_timeout;
  // Bounds the whole exchange, the reading of the body included: past it a
  // wait is cancelled and fails as a time-out. None: no limit.
  std::optional<std::chrono::steady_clock::duration> total_timeout;
  // Bounds each wait for more of the body: a body that stays silent this
  // long fails as a time-out, one that keeps arriving is read to its end.
  // None: no limit.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

struct ClientResponse {
  std::uint16_t status = 0;
  Headers headers;
  // Chunk by chunk; a connection read to the end goes back to the pool, one
  // dropped before that is closed.
  std::unique_ptr<BodyStream> body;
};

class Client {
 public:
  // The TLS context is set up on the first https exchange (a failure then
  // is that exchange's TLS error), or here with `load_tls_now` or extra CA
  // certificates, and then a failure to set it up fails here. The client may be
  // used from any event loop: each exchange, and the idle connection it may
  // leave, belongs to the loop of the task that awaits it, not to `ex`.
  static util::Result<Client, std::string> create(const Executor& ex, ClientOptions options = {});

  // Sends the request and completes when the response head has arrived. A
  // pooled connection found closed before any byte of the request was
  // written to it is replaced by a new one, once; a request written in any
  // part is never sent again, so a failure after that is the caller's.
  boost::asio::awaitable<util::Result<ClientResponse, ClientError>> send(ClientRequest request) const;

  // Idle pooled connections for "scheme://host:port" (for tests).
  std::size_t idle_connections(const std::string& origin) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentu::http
