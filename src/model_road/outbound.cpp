// The outbound request: the forward view written back in the route's wire
// form, under the reasoning policy. A request for a reasoning model is
// refused when they are blocked (in every mode); otherwise the reasoning
// budget is capped: the chat form's completion-token limit, the messages
// form's thinking budget.

#include "model_road/stages.hpp"
#include "optimizer/reasoning.hpp"
#include "problem/problem.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

namespace {

void take_forward_labels(ModelCall& call) {
  call.outbound.model = call.forward.model;
  call.outbound.stream = call.forward.stream;
  call.outbound.body.reserve(128);
}

Verdict refuse(const optimizer::reasoning::ReasoningBlocked& blocked) {
  return answer(problem::problem_response(blocked.status, blocked.title, blocked.detail));
}

}  // namespace

Verdict build_chat_outbound(ModelCall& call) {
  const RoadState& st = *call.state;
  take_forward_labels(call);
  // The conversion leaves the token limit out; the client's goes back in.
  const auto client_limit = call.forward.wire.max_completion_tokens;
  auto out = models::unified::to_openai(std::move(call.forward));
  out.max_completion_tokens = client_limit;
  auto policy = optimizer::reasoning::apply_openai_policy(out, {st.reasoning_block, st.max_thinking_tokens});
  if (policy.blocked) return refuse(*policy.blocked);
  if (policy.capped)
    ZLOG_INFO(kTarget, "reasoning budget: capped max_completion_tokens", {"model", out.model}, {"cap", *policy.capped});
  out.write(call.outbound.body);
  return proceed();
}

Verdict build_messages_outbound(ModelCall& call) {
  const RoadState& st = *call.state;
  take_forward_labels(call);
  auto out = models::unified::to_anthropic(std::move(call.forward));
  auto policy = optimizer::reasoning::apply_anthropic_policy(out, {st.reasoning_block, st.max_thinking_tokens});
  if (policy.blocked) return refuse(*policy.blocked);
  if (policy.capped)
    ZLOG_INFO(kTarget, "reasoning budget: injected thinking.budget_tokens", {"model", out.model},
              {"cap", *policy.capped});
  out.write(call.outbound.body);
  return proceed();
}

}  // namespace zentu::model_road
