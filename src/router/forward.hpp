#pragma once
// Sending a model request upstream: the base address by model, the
// forwarded headers, a bounded wait for the response head with one failover
// to the fallback upstream, and the client's answer: a whole body, or a
// stream that announces itself before the upstream answers and relays the
// live pipeline after a successful answer.

#include <memory>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "proxy/pipeline.hpp"
#include "router/state.hpp"
#include "proxy/streaming.hpp"

namespace zentu::router::handlers {

using proxy::pipeline::RedactionMapHandle;
using proxy::pipeline::WireForm;

// The fixed events of a streamed answer whose upstream exchange failed.
inline constexpr std::string_view kUpstreamFailureEvent = "data: {\"error\": \"Upstream network failure\"}\n\n";
inline constexpr std::string_view kTimeoutEvent =
    "data: {\"error\": \"Gateway timeout: Upstream provider did not respond in time\"}\n\n";
inline constexpr std::string_view kMisconfiguredEvent =
    "data: {\"error\": \"ZENTU_BRIDGE_TOKEN set but ZENTU_UPSTREAM_API_KEY missing\"}\n\n";

// The upstream base address for a model: the local upstream, the cheap
// model's upstream, or the default one.
std::string get_upstream_url(const AppState& state, std::string_view model);

// The request with "content-type: application/json" and the client's
// "authorization", "anthropic-version", "anthropic-beta" and "x-api-key"
// (first value, only when made of visible ASCII and tabs).
http::ClientRequest with_forwarded_headers(http::ClientRequest request, const http::Headers& headers);

// The body of a non-streamed answer with the secrets of `map` back in
// every JSON string; unchanged when nothing was restored or it is not JSON.
std::string restore_answer_body(std::string body, const RedactionMapHandle& map,
                                const metrics::MetricsRegistry& metrics);

// Sends the final request body upstream and returns the client's response.
http::Task<http::Response> forward_upstream(std::shared_ptr<const AppState> state, http::Headers headers,
                                            std::string body, std::string cache_key, std::string model,
                                            Instant start, std::string path, std::string provider,
                                            RedactionMapHandle map, bool stream, WireForm form);

// The body of a streamed answer: the bootstrap comment at once, then the
// upstream exchange, then the live pipeline or one error event.
std::unique_ptr<http::BodyStream> upstream_sse_stream(std::shared_ptr<const AppState> state, http::Headers headers,
                                                      std::string body, std::string model, std::string path,
                                                      WireForm form, std::string cache_key,
                                                      metrics::MetricsRegistry metrics, RedactionMapHandle map);

}  // namespace zentu::router::handlers
