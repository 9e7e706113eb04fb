/*
 * Helpers the stages share: they time a call, label it for the governance gates, record its
 * decisions, and dress or replay an answer. The ModelCall methods are const and read whatever
 * earlier stages left behind, so order matters: check_bridge_token sets start and attribute sets
 * scope_key before their results mean anything.
 */
#include "model_road/call.hpp"

#include "budget/budget.hpp"
#include "governance/llm_flight.hpp"
#include "model_road/stages.hpp"
#include "proxy/forward.hpp"
#include "proxy/replay.hpp"

namespace zentu::model_road {

// Dereferences forwarder unchecked, so it must be set before check_bridge_token runs.
const proxy::Upstream& RoadState::upstream() const { return forwarder->upstream; }

ModelCall::ModelCall(std::shared_ptr<const RoadState> s, const Route& r, http::Request req)
    : state(std::move(s)), route(r), request(std::move(req)) {}

// Uses the governance clock that also set start; with start at 10.00 s and now at 10.25 s it gives
// 250 ms.
util::Duration ModelCall::elapsed() const {
  return util::Duration::from_chrono(state->governance.clock->now() - start);
}

governance::GateCall ModelCall::gate_call() const {
  return governance::GateCall{route.provider, route.path, route.openai(), scope_key, start};
}

void ModelCall::flight(flight_recorder::FlightKind kind, std::string_view model, std::string_view cache_status,
                       const UnifiedRequest* view, std::uint64_t tokens, std::uint64_t redaction_count,
                       std::string_view detail, bool enforced) const {
  governance::LlmFlight f;
  f.kind = kind;
  f.provider = route.provider;
  f.model = model;
  f.route = route.path;
  f.cache_status = cache_status;
  f.request = view;
  f.session = scope_key;
  f.estimated_tokens = tokens;
  f.latency = elapsed();
  // Narrows to 32 bits: a count of 4294967296 would be recorded as 0.
  f.redaction_count = static_cast<std::uint32_t>(redaction_count);
  f.detail = detail;
  f.enforced = enforced;
  governance::record_llm_flight(state->governance.correlation, f);
}

// Adds nothing to the budget; the caller supplies tokens_used. A finding is present here only if
// scan_injection let it pass.
void ModelCall::add_answer_headers(http::Response& response, std::uint64_t tokens_used) const {
  proxy::streaming::attach_guardrail_headers(response.headers, finding, tokens_used, *state->budget, scope_key,
                                             state->enforcement_mode);
  proxy::streaming::attach_redaction_count(response.headers, redactions);
}

http::Response replay_response(const ModelCall& call, std::string raw_sse, std::string_view cache_status,
                               std::string_view cache_header) {
  const RoadState& st = *call.state;
  auto replay = proxy::replay::create_cached_replay_stream(std::move(raw_sse), call.map, st.cache_hit_delay,
                                                           call.route.form, st.metrics);
  // Reads forward.model, so this must come before an outbound stage moves forward away. Passing
  // call.start makes the time spent in earlier stages count too.
  auto metered = proxy::streaming::metered_stream(std::move(replay), st.metrics, std::string(call.route.provider),
                                                  call.forward.model, std::string(call.route.path), true,
                                                  std::string(cache_status), call.start);
  return proxy::streaming::sse_response(std::move(metered), cache_header);
}

}  // namespace zentu::model_road
