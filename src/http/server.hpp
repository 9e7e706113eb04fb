#pragma once
// An HTTP server on one TCP listener: serves a Router, attaches the peer's
// address to every request, streams bodies chunk by chunk, holds every
// connection to the deadlines and the bound of its ConnectionLimits, and
// stops gracefully (no new connections; open ones finish their request).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/limits.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "util/result.hpp"

namespace zentu::http {

class Server {
 public:
  // Binds a listener on `address` (port 0: the system picks one). The error
  // is the system's text, e.g. "Address already in use".
  static util::Result<std::shared_ptr<Server>, std::string> bind(const Executor& ex, const SocketAddress& address,
                                                                 Router router, ConnectionLimits limits = {});
  ~Server();

  // The bound address, with the port the system chose.
  SocketAddress local_address() const;

  // Accepts and serves connections until stop() and until every connection
  // has ended. The error is a failure of the listener itself.
  boost::asio::awaitable<util::Result<void, std::string>> serve();

  // serve(), and stop() once `shutdown` completes.
  boost::asio::awaitable<util::Result<void, std::string>> serve_with_graceful_shutdown(
      boost::asio::awaitable<void> shutdown);

  // Graceful stop: closes the listener, closes idle connections and lets
  // requests in progress (and their streamed bodies) finish, then closes
  // their connections. Thread-safe; later calls do nothing.
  void stop();

  // Connections currently open (for tests and diagnostics).
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentu::http
