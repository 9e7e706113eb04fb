#pragma once
// Trace spans over OTLP/HTTP (JSON encoding), exported in batches on the
// runtime, never on the caller's path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/runtime.hpp"
#include "util/result.hpp"

namespace zentu::telemetry::otel {

inline constexpr std::string_view kServiceName = "zentu-proxy";
inline constexpr std::string_view kServiceVersion = "0.6.3";

// One finished span. Attribute values are texts or 64-bit integers.
struct Span {
  struct Attribute {
    std::string key;
    std::optional<std::string> text;
    std::int64_t number = 0;
  };
  std::string name;
  std::string trace_id;  // 32 hex digits
  std::string span_id;   // 16 hex digits
  std::uint64_t start_unix_nanos = 0;
  std::uint64_t end_unix_nanos = 0;
  std::vector<Attribute> attributes;
};

// Queues spans and posts them in batches to the endpoint.
class TracerProvider {
 public:
  struct Options {
    std::size_t max_batch = 512;
    std::size_t max_queue = 2048;
    std::chrono::milliseconds delay{5000};
  };

  // The endpoint must be an absolute http(s) URL; a URL without a path gets
  // the conventional "/v1/traces".
  static util::Result<std::shared_ptr<TracerProvider>, std::string> create(const http::Executor& ex,
                                                                           std::string_view endpoint, Options options);
  static util::Result<std::shared_ptr<TracerProvider>, std::string> create(const http::Executor& ex,
                                                                           std::string_view endpoint) {
    return create(ex, endpoint, Options{});
  }
  ~TracerProvider();

  // Queues a finished span; spans beyond the queue bound are dropped.
  void export_span(Span span);

  // Sends what is queued and stops the batch task.
  boost::asio::awaitable<util::Result<void, std::string>> shutdown();

  const std::string& url() const;

  struct Impl;

 private:
  explicit TracerProvider(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Sets up logging (filter from ZENTU_LOG, else "info"; standard output, no
// colour) and, with an endpoint, the span exporter, installed as the
// process-wide provider and returned. Called once, before anything is logged.
util::Result<std::shared_ptr<TracerProvider>, std::string> init_telemetry(const http::Executor& ex,
                                                                          const std::optional<std::string>& endpoint);

// The process-wide provider, or none (spans are then discarded).
std::shared_ptr<TracerProvider> global_provider();
void set_global_provider(std::shared_ptr<TracerProvider> p);

// The OTLP JSON body for a batch of spans.
std::string encode_batch(const std::vector<Span>& spans);

}  // namespace zentu::telemetry::otel
