#pragma once
// Server-sent-event responses of the model routes and their soft outcomes in
// "x-zentu-" response headers: the SSE response constructor, the one-chunk
// stream of loop-break answers, the wrapper that counts a streamed request
// exactly once, and the header setters.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "budget/budget.hpp"
#include "guardrail/injection.hpp"
#include "http/headers.hpp"
#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "types/mode.hpp"
#include "util/duration.hpp"

namespace zentu::proxy::streaming {

using Instant = std::chrono::steady_clock::time_point;

// The time since `start`, for the metrics.
util::Duration elapsed_since(Instant start);

// A header name is an HTTP token; a value holds no byte 0x00-0x08,
// 0x0A-0x1F or 0x7F.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// Status 200 with "content-type: text/event-stream", "cache-control:
// no-cache", "connection: keep-alive", "x-accel-buffering: no" and, when
// given and valid, "x-zentu-cache"; `stream` is the body.
http::Response sse_response(std::unique_ptr<http::BodyStream> stream,
                            std::optional<std::string_view> cache = std::nullopt);

// A stream whose only item is `bytes` (the loop-break answers).
std::unique_ptr<http::BodyStream> single_chunk_stream(std::string bytes);

// Yields the items of `inner` unchanged and records the request in the
// metrics once: when the inner stream ends, or when the wrapper is
// destroyed before that (the client went away).
std::unique_ptr<http::BodyStream> metered_stream(std::unique_ptr<http::BodyStream> inner,
                                                 metrics::MetricsRegistry metrics, std::string provider,
                                                 std::string model, std::string route, bool stream,
                                                 std::string cache_status, Instant start);

// Sets the header (replacing earlier values) when name and value are
// valid; otherwise changes nothing.
void try_set_header(http::Headers& headers, std::string_view name, std::string_view value);

// "x-zentu-redacted" with the count, when it is above 0.
void attach_redaction_count(http::Headers& headers, std::uint64_t redacted);

// "x-zentu-mode", "x-zentu-tokens-used", "x-zentu-budget-remaining" (with
// a session budget) and "x-zentu-injection-warning" (with a finding).
void attach_guardrail_headers(http::Headers& headers,
                              const std::optional<guardrail::injection::InjectionHit>& injection,
                              std::uint64_t tokens_used, budget::BudgetTracker& budget, std::string_view scope_key,
                              zentu_types::mode::EnforcementMode mode);

}  // namespace zentu::proxy::streaming
