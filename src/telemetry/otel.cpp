/*
 * Collects finished spans in a bounded in-memory queue and posts them as JSON to a trace collector
 * over HTTP. export_span() only appends under a mutex; a detached coroutine wakes about every 100
 * ms, decides whether a batch is due and sends it with Impl::post(). shutdown() closes the queue
 * to new spans and then drains it itself through the same take() and post(). init_telemetry()
 * joins this to the logging setup and puts the provider in a process-wide slot with a mutex of its
 * own.
 */
#include "telemetry/otel.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "http/client.hpp"
#include "json/json.hpp"
#include "telemetry/log.hpp"
#include "util/url.hpp"

namespace zentu::telemetry::otel {

namespace {

std::mutex g_provider_mu;
std::shared_ptr<TracerProvider> g_provider;
std::atomic<bool> g_logging_installed{false};

json::Value attribute(const std::string& key, const json::Value& value) {
  return json::Value{{"key", key}, {"value", value}};
}

}  // namespace

// State shared by the provider and the batch task. `mu` guards `queue` and `stopping`; `url` and
// `options` are set at construction and then only read, so they need no lock.
struct TracerProvider::Impl {
  http::Client client;
  std::string url;
  Options options;
  std::mutex mu;
  std::deque<Span> queue;
  bool stopping = false;
  std::atomic<bool> loop_done{false};

  Impl(http::Client c, std::string u, Options o) : client(std::move(c)), url(std::move(u)), options(o) {}

  // Moves out up to `max` spans, oldest first. An empty result means an empty queue, which is how
  // shutdown() knows it is done. The lock ends with the call, before the caller waits on the
  // network.
  std::vector<Span> take(std::size_t max) {
    std::lock_guard lock(mu);
    std::vector<Span> out;
    while (!queue.empty() && out.size() < max) {
      out.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return out;
  }

  boost::asio::awaitable<util::Result<void, std::string>> post(std::vector<Span> batch) {
    if (batch.empty()) co_return util::Result<void, std::string>{};
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.add("content-type", "application/json");
    req.body = encode_batch(batch);
    req.header_timeout = std::chrono::seconds(10);
    auto res = co_await client.send(std::move(req));
    if (!res) co_return util::unexpected(res.error().to_string());
    // Reads at most 1 MiB of the answer and ignores how that went: the status alone decides the
    // outcome.
    if (res->body) (void)co_await http::read_to_end(*res->body, 1 << 20);
    if (res->status < 200 || res->status >= 300)
      co_return util::unexpected("collector answered status " + std::to_string(res->status));
    co_return util::Result<void, std::string>{};
  }
};

util::Result<std::shared_ptr<TracerProvider>, std::string> TracerProvider::create(const http::Executor& ex,
                                                                                  std::string_view endpoint,
                                                                                  Options options) {
  auto parsed = util::url::parse_absolute(endpoint);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return util::unexpected("invalid OTLP endpoint: " + std::string(endpoint));
  std::string url(endpoint);
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  // Only a bare host gets the default path. A final slash is cut first, so "host/" becomes
  // "host/v1/traces" and not "host//v1/traces"; an endpoint with its own path is kept.
  if (parsed->rest.empty() || parsed->rest == "/") {
    if (!url.empty() && url.back() == '/') url.pop_back();
    url += "/v1/traces";
  }
  auto client = http::Client::create(ex);
  if (!client) return util::unexpected(client.error());
  auto impl = std::make_shared<Impl>(std::move(*client), std::move(url), options);
  // The batch task holds only a weak handle: it ends when the provider goes.
  std::weak_ptr<Impl> weak = impl;
  // The weak handle is a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object, which is destroyed at the end of this
  // statement.
  http::spawn_detached(ex, [](std::weak_ptr<Impl> w) -> boost::asio::awaitable<void> {
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      co_await http::sleep_for(std::chrono::milliseconds(100));
      // The strong handle lasts for one round. It keeps the state alive across the post, and is
      // released before the next sleep so that the task does not hold the provider's state while
      // idle.
      auto self = w.lock();
      if (!self) break;
      std::size_t queued;
      {
        std::lock_guard lock(self->mu);
        if (self->stopping) break;
        queued = self->queue.size();
      }
      auto now = std::chrono::steady_clock::now();
      // With the default options, 3 queued spans wait until 5 s after the last export, while 512
      // go at the next wake-up. `last` stands still while the queue is empty, so the first span
      // after a long quiet spell also goes at once.
      if (queued == 0 || (queued < self->options.max_batch && now - last < self->options.delay)) continue;
      last = now;
      // The batch has already left the queue, so a failed post drops its spans instead of retrying
      // them.
      auto res = co_await self->post(self->take(self->options.max_batch));
      if (!res) ZLOG_DEBUG("zentu_proxy::telemetry", "span export failed", {"error", res.error()});
    }
    if (auto self = w.lock()) self->loop_done = true;
  }(weak));
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(impl)));
}

// Destruction sends nothing; spans still queued are only delivered if shutdown() is awaited first.
TracerProvider::~TracerProvider() = default;

void TracerProvider::export_span(Span span) {
  std::lock_guard lock(impl_->mu);
  // A full queue refuses the new span and keeps the older ones, so the caller never waits for
  // room.
  if (impl_->stopping || impl_->queue.size() >= impl_->options.max_queue) return;
  impl_->queue.push_back(std::move(span));
}

boost::asio::awaitable<util::Result<void, std::string>> TracerProvider::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) co_return util::Result<void, std::string>{};
    // Set under the mutex export_span() takes, so no span can join afterwards and the drain below
    // must come to an end.
    impl_->stopping = true;
  }
  for (;;) {
    auto batch = impl_->take(impl_->options.max_batch);
    if (batch.empty()) break;
    auto res = co_await impl_->post(std::move(batch));
    if (!res) co_return res;
  }
  co_return util::Result<void, std::string>{};
}

const std::string& TracerProvider::url() const { return impl_->url; }

std::string encode_batch(const std::vector<Span>& spans) {
  json::Value list = json::Value::array();
  for (const auto& s : spans) {
    json::Value attrs = json::Value::array();
    for (const auto& a : s.attributes) {
      // Text wins when an attribute has both. Integers and the nanosecond times are written as
      // strings, as the protobuf JSON mapping does for 64-bit values, since many JSON readers lose
      // precision above 2^53.
      if (a.text) attrs.push_back(attribute(a.key, json::Value{{"stringValue", *a.text}}));
      else attrs.push_back(attribute(a.key, json::Value{{"intValue", std::to_string(a.number)}}));
    }
    list.push_back(json::Value{{"traceId", s.trace_id},
                               {"spanId", s.span_id},
                               {"name", s.name},
                               {"kind", 1},
                               {"startTimeUnixNano", std::to_string(s.start_unix_nanos)},
                               {"endTimeUnixNano", std::to_string(s.end_unix_nanos)},
                               {"attributes", std::move(attrs)}});
  }
  json::Value resource = {
      {"attributes",
       json::Value::array({attribute("service.name", json::Value{{"stringValue", kServiceName}}),
                           attribute("service.version", json::Value{{"stringValue", kServiceVersion}})})}};
  json::Value body = {
      {"resourceSpans",
       json::Value::array(
           {json::Value{{"resource", std::move(resource)},
                        {"scopeSpans", json::Value::array({json::Value{{"scope", json::Value{{"name", kServiceName}}},
                                                                       {"spans", std::move(list)}}})}}})}};
  return json::to_compact(body);
}

std::shared_ptr<TracerProvider> global_provider() {
  // The caller gets its own reference, so the provider stays alive in its hands even if the slot
  // is replaced meanwhile.
  std::lock_guard lock(g_provider_mu);
  return g_provider;
}

void set_global_provider(std::shared_ptr<TracerProvider> p) {
  std::lock_guard lock(g_provider_mu);
  g_provider = std::move(p);
}

util::Result<std::shared_ptr<TracerProvider>, std::string> init_telemetry(const http::Executor& ex,
                                                                          const std::optional<std::string>& endpoint) {
  // The flag is claimed atomically and not given back, so a second call fails even when the first
  // one ended in an error.
  if (g_logging_installed.exchange(true))
    return util::unexpected(std::string("Failed to init tracing subscriber: a logging pipeline is already installed"));
  if (!endpoint) {
    log::set_filter(log::filter_from_env());
    log::write_in_background();
    return std::shared_ptr<TracerProvider>();
  }
  auto provider = TracerProvider::create(ex, *endpoint);
  if (!provider) {
    // Nothing is installed: the process runs without logs and spans.
    log::set_filter(*log::Filter::parse("off"));
    return util::unexpected(provider.error());
  }
  set_global_provider(*provider);
  log::set_filter(log::filter_from_env());
  log::write_in_background();
  return *provider;
}

}  // namespace zentu::telemetry::otel
