#pragma once
// The proxy server: start-up, the two listeners behind their loopback guards,
// serving until a shutdown signal, and the flush of the span exporter.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cache/eviction.hpp"
#include "cache/store.hpp"
#include "config/config.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "util/result.hpp"

namespace zentu::model_road {
struct RoadState;
}

namespace zentu::server {

// A socket address from text ("127.0.0.1:8080", "[::1]:8080", ":9000" for
// 0.0.0.0:9000); anything else, host names included, is 0.0.0.0:8080.
http::SocketAddress parse_listen_addr(std::string_view text);

bool is_loopback(const http::SocketAddress& a);

// The loopback guards: a non-loopback address is coerced to 127.0.0.1 with
// a warning unless the override variable allows it.
http::SocketAddress resolve_proxy_addr(std::string_view text);
http::SocketAddress resolve_control_addr(std::string_view text);

class Server {
 public:
  // Opens the store, starts the eviction worker, builds the metrics
  // registry, the HTTP client, the shared state and the routers.
  static util::Result<std::unique_ptr<Server>, std::string> create(const http::Executor& ex, config::Config config);

  // Binds the listeners and serves until a shutdown signal (or until a
  // server ends), then writes out what is still queued for the cache store
  // and the flight recorder. Errors come only from binding.
  boost::asio::awaitable<util::Result<void, std::string>> run();

 private:
  Server() = default;
  // Waits, off the worker, until the cache entries and flight events handed
  // to their background writers are on disk (or in Redis).
  boost::asio::awaitable<void> drain() const;

  // The cache store, the recorder and the pool that the drain at the end
  // reaches.
  std::shared_ptr<const model_road::RoadState> road_;
  http::Executor ex_;
  std::optional<cache::store::Store> store_;
  std::optional<cache::eviction::EvictionWorker> eviction_;
  config::Config config_;
  std::optional<http::Router> router_;
  std::optional<http::Router> control_router_;
};

// The whole server branch of the entry: configuration, telemetry, start-up
// events, the server, and the exporter flush. The exit status.
boost::asio::awaitable<int> run_proxy(http::Executor ex);

// Sets the process's allocator up for the server's work, before any thread
// starts: buffers of a request (a prompt of hundreds of kilobytes and its
// copies along the road) come from memory kept from earlier requests instead
// of fresh mappings, each of whose pages faults on first touch. Only blocks
// of 4 MiB and more are mapped on their own, and up to 32 MiB of free memory
// is kept at the top of each heap.
void tune_allocator();

}  // namespace zentu::server
