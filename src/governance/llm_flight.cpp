#include "governance/llm_flight.hpp"

#include <string>
#include <utility>

#include "flight_recorder/recorder.hpp"
#include "identity_ctx/identity_ctx.hpp"
#include "models/unified.hpp"
#include "telemetry/genai.hpp"

namespace zentu::governance {

void record_llm_flight(const CorrelationState& log, const LlmFlight& f) {
  if (!log.recorder) return;
  auto& recorder = *log.recorder;
  if (!recorder.is_enabled()) return;
  flight_recorder::FlightDraft draft;
  draft.plane = "llm";
  draft.kind = f.kind;
  draft.session = std::string(f.session);
  draft.provider = std::string(f.provider);
  draft.model = std::string(f.model);
  draft.route = std::string(f.route);
  draft.cache_status = std::string(f.cache_status);
  draft.estimated_tokens = f.estimated_tokens;
  draft.redaction_count = f.redaction_count;
  draft.detail = std::string(f.detail);
  draft.enforced = f.enforced;
  draft.latency_ms = f.latency.as_millis_saturating();
  if (const auto* request = f.request) {
    std::string text = request->system.text();
    for (const auto& m : request->messages) {
      text.push_back('\n');
      text += models::unified::content_text(m.content);
    }
    draft.prompt_hash = recorder.prompt_fingerprint(text);
    draft.tool_rounds = flight_recorder::count_tool_rounds(request->messages);
  }
  // Read anew for every record, so a changed environment shows in later events.
  identity_ctx::IdentityContext::from_env().apply_to_draft(draft);
  auto event = recorder.record(std::move(draft));
  telemetry::genai::record_llm_span(f.session, f.provider, f.model, f.estimated_tokens, 0,
                                    f.latency.as_millis_saturating());
  if (event) correlate(log, *event);
}

}  // namespace zentu::governance
