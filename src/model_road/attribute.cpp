// Who the request is attributed to (tenant and session, which key the
// caches, budgets, rate limits and flight events), and the prompt text the
// model router and the semantic cache read: the last user text as the
// client wrote it.

#include "model_road/stages.hpp"

namespace zentu::model_road {

Verdict attribute(ModelCall& call) {
  const RoadState& st = *call.state;
  scope::ScopeResolver resolver{st.trusted_proxy_cidrs, st.trust_upstream_gateway};
  call.scope = resolver.from_request(call.request.headers, call.request.peer.ip);
  call.scope_key = call.scope.text();
  if (const auto* chat = std::get_if<models::openai::ChatCompletionRequest>(&call.wire))
    call.prompt_text = chat->extract_prompt_state().user;
  else if (const auto* messages = std::get_if<models::anthropic::MessagesRequest>(&call.wire))
    call.prompt_text = messages->extract_prompt_state().user;
  return proceed();
}

}  // namespace zentu::model_road
