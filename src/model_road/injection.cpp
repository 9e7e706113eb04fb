// The prompt-injection scan. In audit mode, or with blocking off, a finding
// is recorded as observed and shown in the answer's headers; in enforce
// mode with blocking on it refuses the request. Off in disabled mode.

#include "guardrail/injection.hpp"
#include "guardrail/redact.hpp"
#include "model_road/stages.hpp"
#include "problem/problem.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

Verdict scan_injection(ModelCall& call) {
  using Mode = zentu_types::mode::EnforcementMode;
  const RoadState& st = *call.state;
  const Mode mode = st.enforcement_mode;
  if (!st.enable_injection_scan || mode == Mode::Disabled) return proceed();
  auto finding = guardrail::injection::scan_messages(call.working.messages);
  if (!finding) return proceed();

  st.metrics.injections_detected_total->inc();
  // The snippet is request text: it may hold a secret, so it is redacted
  // before it is logged or recorded.
  std::string snippet;
  {
    guardrail::redaction_map::RedactionMap scratch;
    snippet = guardrail::redactor::redact_text(finding->snippet, scratch);
  }
  ZLOG_WARN(kTarget, "zentu guardrail: MCP prompt injection detected", {"pattern", finding->pattern},
            {"role", finding->role}, {"snippet", snippet});
  const bool blocking = mode == Mode::Enforce && st.injection_block;
  const std::string detail = "injection pattern '" + finding->pattern + "' in " + finding->role + " message";
  call.flight(flight_recorder::FlightKind::Injection, call.working.model, blocking ? "blocked" : "observed",
              &call.working, 0, 0, detail, blocking);
  if (blocking) {
    st.metrics.injections_blocked_total->inc();
    // The Anthropic road counts the refusal under the model the client asked
    // for, the chat road under the routed one.
    st.metrics.record_request(call.route.provider, call.route.openai() ? call.working.model : call.request_model,
                              call.route.path, call.working.stream, "blocked", call.elapsed());
    auto resp = problem::problem_response(400, "Prompt Injection Detected",
                                          "Pattern '" + finding->pattern + "' detected in " + finding->role +
                                              " message. Request blocked by Zentu guardrail.");
    proxy::streaming::try_set_header(resp.headers, "x-zentu-mode", mode.name());
    return answer(std::move(resp));
  }
  finding->snippet = std::move(snippet);
  call.finding = std::move(finding);
  return proceed();
}

}  // namespace zentu::model_road
