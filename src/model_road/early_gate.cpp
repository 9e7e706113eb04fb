// The early governance gate: the kill switch in every mode, then, unless
// disabled, the per-session rate limit and the tool storm. The gate builds
// and records its own refusal.

#include "model_road/stages.hpp"

namespace zentu::model_road {

Verdict check_early_gate(ModelCall& call) {
  auto refusal = governance::check_early_governance(call.state->governance, call.working, call.gate_call());
  if (refusal) return answer(std::move(*refusal));
  return proceed();
}

}  // namespace zentu::model_road
