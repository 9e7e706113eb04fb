// Bridge authentication: with a bridge token configured, the agent must
// present it. Nothing is recorded and no metric moves for a refusal.

#include "model_road/stages.hpp"
#include "proxy/bridge_auth.hpp"
#include "proxy/upstream.hpp"

namespace zentu::model_road {

Verdict check_bridge_token(ModelCall& call) {
  const RoadState& st = *call.state;
  if (auto ok = proxy::bridge_auth::require_bridge_token(st.upstream().bridge_token, call.request.headers); !ok)
    return answer(proxy::bridge_auth::into_response(ok.error()));
  call.start = st.governance.clock->now();
  return proceed();
}

}  // namespace zentu::model_road
