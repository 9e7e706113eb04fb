// A request that goes upstream with a cache key is a cache miss: counted,
// and recorded with the token estimate. A non-streamed request counts too,
// though it never reads or fills the response cache.

#include "model_road/stages.hpp"

namespace zentu::model_road {

Verdict count_cache_miss(ModelCall& call) {
  if (call.cache_key.empty()) return proceed();
  call.state->metrics.cache_misses_total->with_label_values({call.route.provider}).inc();
  call.flight(flight_recorder::FlightKind::CacheMiss, call.forward.model, "miss", &call.forward, call.token_estimate,
              call.redactions, "cache miss \xE2\x80\x94 forwarding upstream", false);
  return proceed();
}

}  // namespace zentu::model_road
