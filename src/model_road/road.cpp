#include "model_road/road.hpp"

#include "model_road/stages.hpp"

namespace zentu::model_road {

namespace {

// Governance acts by the enforcement mode: disabled skips the injection
// scan, the tool-loop check, the rate limit, the tool storm and the circuit
// breaker; audit records what they find and goes on; enforce refuses. The
// kill switch and the reasoning policy act in every mode.
constexpr Stage kChatRoad[] = {
    check_bridge_token,     // 401 / 503 before anything is counted
    parse_body,             // 400 for a body that is no chat request
    reorder_chat_messages,  // stable prompt prefixes
    run_plugins,            // may refuse (403) or replace the body
    attribute,              // tenant, session, prompt text
    route_chat_model,       // local or cheap model; the working view
    record_tool_results,
    scan_injection,       // 400 when blocking
    check_early_gate,     // kill switch, rate limit, tool storm
    detect_tool_loop,     // 429, or the loop-break stream
    redact_and_compress,  // token estimate; key view and forward view
    compute_cache_keys,
    look_up_exact,       // a hit is replayed
    serve_local_verify,  // the canned answer of the local verification model
    look_up_semantic,    // a similar prompt's answer is replayed
    count_cache_miss,
    check_session_budget,  // 429 when blocking
    trip_breaker,          // repeated prompt states
    build_chat_outbound,   // reasoning policy: 403 or a capped limit
};

constexpr Stage kMessagesRoad[] = {
    check_bridge_token,
    parse_body,  // 400 for a body that is no messages request
    run_plugins,
    attribute,
    route_messages_model,  // the working view, then the router on it
    record_tool_results,
    scan_injection,
    check_early_gate,
    detect_tool_loop,
    redact_and_compress,
    compute_cache_keys,
    look_up_exact,
    look_up_semantic,
    count_cache_miss,
    check_session_budget,
    trip_breaker,
    build_messages_outbound,  // reasoning policy: 403 or a thinking budget
};

}  // namespace

std::span<const Stage> chat_road() { return kChatRoad; }
std::span<const Stage> messages_road() { return kMessagesRoad; }

http::Task<http::Response> drive(std::span<const Stage> road, ModelCall& call) {
  for (const Stage& stage : road) {
    Verdict verdict;
    if (stage.run) {
      verdict = stage.run(call);
    } else {
      verdict = co_await stage.wait(call);
    }
    if (verdict.response) co_return std::move(*verdict.response);
  }
  co_return co_await answer_from_upstream(call);
}

}  // namespace zentu::model_road
