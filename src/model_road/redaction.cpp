// The token estimate of the working view, then redaction and compression:
// secrets are replaced by placeholders (the map to restore them goes with
// the answer), the key view is taken, and the prompt is compressed into the
// forward view, the one that goes upstream. Both work on the unified view.

#include <limits>

#include "budget/budget.hpp"
#include "compressor/state_tracker.hpp"
#include "guardrail/redact_request.hpp"
#include "model_road/stages.hpp"

namespace zentu::model_road {

std::uint64_t estimate_tokens(const UnifiedRequest& view) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = budget::BudgetTracker::estimate_tokens(view.system.text());
  for (const auto& m : view.messages) {
    std::uint64_t t = budget::BudgetTracker::estimate_tokens(models::openai::content_text(m.content));
    total = total > kMax - t ? kMax : total + t;
  }
  return total;
}

Verdict redact_and_compress(ModelCall& call) {
  const RoadState& st = *call.state;
  call.token_estimate = estimate_tokens(call.working);
  UnifiedRequest view = std::move(call.working);
  if (st.enable_redaction) {
    // System messages join the system prompt, as they always did on the way
    // through the redactor; each keeps a block of its own.
    models::unified::merge_system_messages(view);
    auto redacted = guardrail::redactor::redact_unified_request(view);
    if (redacted->len() > 0) call.map = std::move(redacted);
  }
  call.redactions = call.map ? call.map->len() : 0;
  call.key_view = view;
  if (st.enable_compression && st.compressor) {
    call.forward = st.compressor->compress_unified_request(call.scope_key, std::move(view), st.enable_shrink);
  } else {
    call.forward = std::move(view);
  }
  return proceed();
}

}  // namespace zentu::model_road
