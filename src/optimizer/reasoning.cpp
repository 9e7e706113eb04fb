/*
 * Decides from the model name whether a request goes to a reasoning model, then refuses it or
 * lowers its token limit in place. Both policy functions test the block before they change
 * anything, so a refused request stays unmodified. An empty PolicyResult means the request goes on
 * as it came.
 */
#include "optimizer/reasoning.hpp"

#include <string>

#include "util/unicode.hpp"

namespace zentu::optimizer::reasoning {

bool is_openai_reasoning_model(std::string_view model) {
  const std::string m = util::unicode::to_lower(model);
  if (m == "o1" || m == "o3") return true;
  // The hyphen keeps out longer names that merely share the prefix: "o3-mini" passes, "o30" does
  // not.
  return m.size() > 2 && (m.starts_with("o1-") || m.starts_with("o3-"));
}

bool is_anthropic_reasoning_model(std::string_view model) {
  // "claude-opus-4" contains "opus-4"; the one test covers both.
  return util::unicode::to_lower(model).find("opus-4") != std::string::npos;
}

ReasoningBudgetOutcome apply_anthropic_reasoning_budget(models::anthropic::MessagesRequest& request,
                                                        std::uint64_t cap) {
  if (!is_anthropic_reasoning_model(request.model)) return NotReasoningModel{};
  auto& thinking = request.thinking;
  if (thinking) {
    // With a cap of 8000, a budget of 5000 is kept, while 20000 falls through and becomes 8000.
    if (thinking->budget_tokens && *thinking->budget_tokens <= cap) return Kept{*thinking->budget_tokens};
    if (!thinking->budget_tokens && thinking->type == "disabled") return Kept{0};
    thinking->type = "enabled";
    thinking->budget_tokens = cap;
  } else {
    thinking = models::anthropic::ThinkingConfig{"enabled", cap, {}};
  }
  return Applied{cap};
}

PolicyResult apply_openai_policy(models::openai::ChatCompletionRequest& request, const ReasoningSettings& settings) {
  const bool reasoning = is_openai_reasoning_model(request.model);
  if (settings.block && reasoning) return {ReasoningBlocked{}, std::nullopt};
  const std::uint64_t cap = settings.max_thinking_tokens;
  // A missing limit counts as unbounded and gets the cap; one equal to the cap is not reported as
  // capped.
  if (cap != 0 && reasoning && (!request.max_completion_tokens || *request.max_completion_tokens > cap)) {
    request.max_completion_tokens = cap;
    return {std::nullopt, cap};
  }
  return {};
}

PolicyResult apply_anthropic_policy(models::anthropic::MessagesRequest& request, const ReasoningSettings& settings) {
  if (settings.block && is_anthropic_reasoning_model(request.model)) return {ReasoningBlocked{}, std::nullopt};
  const std::uint64_t cap = settings.max_thinking_tokens;
  // Zero must be tested first: the budget function takes its cap literally and would set a budget
  // of 0.
  if (cap != 0 && std::holds_alternative<Applied>(apply_anthropic_reasoning_budget(request, cap)))
    return {std::nullopt, cap};
  return {};
}

}  // namespace zentu::optimizer::reasoning
