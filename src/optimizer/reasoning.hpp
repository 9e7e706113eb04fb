#pragma once
// Reasoning models spend many hidden tokens. The proxy can refuse requests to
// them outright or cap what they may spend; this module recognises them per
// wire form and applies the block and the cap to the outgoing request.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "models/anthropic.hpp"
#include "models/openai.hpp"

namespace zentu::optimizer::reasoning {

// o1 and o3 and their dated or sized variants ("o3-mini"), in any case.
bool is_openai_reasoning_model(std::string_view model);
// Any name containing "opus-4", in any case.
bool is_anthropic_reasoning_model(std::string_view model);

struct Applied {
  std::uint64_t budget = 0;  // the cap now set
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Kept {
  std::uint64_t budget = 0;  // the request's own budget, at or below the cap
  friend bool operator==(const Kept&, const Kept&) = default;
};
struct NotReasoningModel {
  friend bool operator==(const NotReasoningModel&, const NotReasoningModel&) = default;
};
using ReasoningBudgetOutcome = std::variant<Applied, Kept, NotReasoningModel>;

// Bounds the thinking budget of a request to an Anthropic reasoning model:
// no thinking settings, or a budget above the cap, become {"type":"enabled",
// "budget_tokens": cap}; a budget at or below the cap is left as it is.
// Settings without a budget count as unbounded, except "disabled", which
// spends nothing and is kept (as budget 0).
ReasoningBudgetOutcome apply_anthropic_reasoning_budget(models::anthropic::MessagesRequest& request, std::uint64_t cap);

// The refusal of a request to a blocked reasoning model; the handler answers
// it as a problem body.
struct ReasoningBlocked {
  std::uint16_t status = 403;
  std::string_view title = "Reasoning Model Blocked";
  std::string_view detail =
      "Requests to reasoning models are blocked by policy (ZENTU_REASONING_BLOCK=true). "
      "Use a non-reasoning model or disable ZENTU_REASONING_BLOCK.";
  friend bool operator==(const ReasoningBlocked&, const ReasoningBlocked&) = default;
};

struct ReasoningSettings {
  bool block = false;                     // refuse requests to reasoning models
  std::uint64_t max_thinking_tokens = 0;  // 0: no cap
};

// What the policy did to an outgoing request. The handler logs a cap it set
// ("reasoning budget: capped max_completion_tokens" for the OpenAI form,
// "reasoning budget: injected thinking.budget_tokens" for the Anthropic
// form, with `model` and `cap`).
struct PolicyResult {
  std::optional<ReasoningBlocked> blocked;  // refuse the request
  std::optional<std::uint64_t> capped;      // the cap now set
  friend bool operator==(const PolicyResult&, const PolicyResult&) = default;
};

// The policy for the outgoing request of each form, applied once, after the
// cache, budget and circuit-breaker checks: the block first, then the cap.
// Only the form's own test is used.
PolicyResult apply_openai_policy(models::openai::ChatCompletionRequest& request, const ReasoningSettings& settings);
PolicyResult apply_anthropic_policy(models::anthropic::MessagesRequest& request, const ReasoningSettings& settings);

}  // namespace zentu::optimizer::reasoning
