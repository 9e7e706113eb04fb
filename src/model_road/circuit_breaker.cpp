// The circuit breaker on repeated identical prompt states, counted under
// the cache key. The breaker builds and records its own refusal.

#include "model_road/stages.hpp"

namespace zentu::model_road {

Verdict trip_breaker(ModelCall& call) {
  if (call.cache_key.empty()) return proceed();
  auto refusal =
      governance::trip_circuit_breaker(call.state->governance, call.cache_key, call.forward, call.gate_call());
  if (refusal) return answer(std::move(*refusal));
  return proceed();
}

}  // namespace zentu::model_road
