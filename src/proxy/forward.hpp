#pragma once
// Sending a model request upstream: the base address by model, the
// forwarded headers, a bounded wait for the response head with one failover
// to the fallback upstream, and the client's answer: a whole body, or a
// stream that announces itself before the upstream answers and relays the
// live pipeline after a successful answer.

#include <memory>
#include <string>
#include <string_view>

#include "cache/store.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "http/runtime.hpp"
#include "metrics/registry.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/streaming.hpp"
#include "proxy/upstream.hpp"

namespace zentu::proxy::forward {

using pipeline::RedactionMapHandle;
using pipeline::WireForm;
using streaming::Instant;

// What forwarding needs. The live streams it starts hold it, so it lives as
// long as the last of them.
struct Forwarder {
  Upstream upstream;
  cache::store::Store store;  // completed streamed answers are written here
  metrics::MetricsRegistry metrics;
  std::shared_ptr<http::BlockingPool> blocking_pool;
};

// One model request on its way upstream.
struct UpstreamCall {
  http::Headers headers;  // the client's; the forwarded ones are taken from them
  std::string body;       // the final request body
  std::string cache_key;  // a completed streamed answer is stored under it; empty: not stored
  std::string model;      // chooses the upstream; labels the metrics
  std::string path;       // the route, appended to the base address
  WireForm form = WireForm::OpenAI;
  bool stream = false;
  RedactionMapHandle map;  // secrets to restore in the answer
  Instant start{};         // when the handler started, for the request metric
};

// The fixed events of a streamed answer whose upstream exchange failed.
inline constexpr std::string_view kUpstreamFailureEvent = "data: {\"error\": \"Upstream network failure\"}\n\n";
inline constexpr std::string_view kTimeoutEvent =
    "data: {\"error\": \"Gateway timeout: Upstream provider did not respond in time\"}\n\n";
inline constexpr std::string_view kMisconfiguredEvent =
    "data: {\"error\": \"ZENTU_BRIDGE_TOKEN set but ZENTU_UPSTREAM_API_KEY missing\"}\n\n";

// The request with "content-type: application/json" and the client's
// "authorization", "anthropic-version", "anthropic-beta" and "x-api-key"
// (first value, only when made of visible ASCII and tabs).
http::ClientRequest with_forwarded_headers(http::ClientRequest request, const http::Headers& headers);

// The body of a non-streamed answer with the secrets of `map` back in
// every JSON string; unchanged when nothing was restored or it is not JSON.
std::string restore_answer_body(std::string body, const RedactionMapHandle& map,
                                const metrics::MetricsRegistry& metrics);

// Sends the request upstream and returns the client's response.
http::Task<http::Response> forward_upstream(std::shared_ptr<const Forwarder> forwarder, UpstreamCall call);

// The body of a streamed answer: the bootstrap comment at once, then the
// upstream exchange, then the live pipeline or one error event.
std::unique_ptr<http::BodyStream> upstream_sse_stream(std::shared_ptr<const Forwarder> forwarder, UpstreamCall call);

}  // namespace zentu::proxy::forward
