/*
 * Checks how requests to reasoning models are recognised, capped and blocked. Name tests come
 * first, then the Anthropic budget function alone, then the two policy functions that combine
 * blocking with capping. The functions under test edit the request in place and also return what
 * they did, so the tests compare both the result and the request afterwards. The small builders
 * fill in just the fields that matter here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "optimizer/reasoning.hpp"

using namespace zentu;
using namespace zentu::optimizer::reasoning;
using models::anthropic::MessagesRequest;
using models::anthropic::ThinkingConfig;
using models::openai::ChatCompletionRequest;

namespace {

// The rows fit a name that is o1 or o3 in either case, alone or followed by a hyphen. So "o1-"
// counts, while "o1mini" and "xo1-" do not.
TEST(ReasoningModels, OpenAiNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"o1", true},
      {"o3", true},
      {"O3-mini", true},
      {"o1-preview-2024", true},
      {"O1", true},
      {"o4-mini", false},
      {"o1mini", false},
      {"gpt-4o", false},
      {"o1-", true},
      {"o", false},
      {"", false},
      {"xo1-", false},
      {"claude-opus-4", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_openai_reasoning_model(name), want) << name;
}

// The rows turn on "opus-4" appearing anywhere in the name, in either case: "my-Opus-4x" counts,
// but "claude-3-opus" and "opus4" do not.
TEST(ReasoningModels, AnthropicNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"claude-opus-4-1", true}, {"CLAUDE-OPUS-4", true}, {"my-Opus-4x", true}, {"claude-sonnet-4", false},
      {"claude-3-opus", false},  {"opus4", false},        {"o1", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_anthropic_reasoning_model(name), want) << name;
}

MessagesRequest anthropic(std::string model, std::optional<ThinkingConfig> thinking) {
  MessagesRequest r;
  r.model = std::move(model);
  // A fixed value well above the cap of 8000, so the budget table can show that capping thinking
  // leaves max_tokens alone.
  r.max_tokens = 32000;
  r.thinking = std::move(thinking);
  return r;
}

ThinkingConfig thinking(std::string type, std::optional<std::uint64_t> budget) {
  // The last member, extra, starts empty; the test for extra members fills it itself.
  return ThinkingConfig{std::move(type), budget, {}};
}

TEST(AnthropicBudget, Table) {
  struct Case {
    const char* name;
    std::string model;
    std::optional<ThinkingConfig> in;
    ReasoningBudgetOutcome outcome;
    std::optional<ThinkingConfig> out;
  };
  const std::uint64_t cap = 8000;
  // A missing budget is read by type. With "adaptive" it counts as unlimited and becomes enabled
  // with 8000, but with "disabled" it counts as 0 and stays as it is. A "disabled" entry that
  // carries 9000 is still over the cap, so it is rewritten to enabled with 8000.
  const std::vector<Case> cases = {
      {"not a reasoning model", "claude-sonnet-4", thinking("enabled", 50000), NotReasoningModel{},
       thinking("enabled", 50000)},
      {"no thinking gets the cap", "Claude-OPUS-4", std::nullopt, Applied{cap}, thinking("enabled", cap)},
      {"above the cap, other type", "claude-opus-4", thinking("disabled", 9000), Applied{cap},
       thinking("enabled", cap)},
      {"equal to the cap", "claude-opus-4", thinking("enabled", cap), Kept{cap}, thinking("enabled", cap)},
      {"below the cap keeps its type", "claude-opus-4", thinking("other", 100), Kept{100}, thinking("other", 100)},
      {"no budget is unbounded", "claude-opus-4", thinking("adaptive", std::nullopt), Applied{cap},
       thinking("enabled", cap)},
      {"disabled without budget spends nothing", "claude-opus-4", thinking("disabled", std::nullopt), Kept{0},
       thinking("disabled", std::nullopt)},
  };
  for (const auto& c : cases) {
    auto req = anthropic(c.model, c.in);
    EXPECT_EQ(apply_anthropic_reasoning_budget(req, cap), c.outcome) << c.name;
    // The outcome alone is not enough: a Kept result must also leave type and budget exactly as
    // they came in.
    EXPECT_EQ(req.thinking, c.out) << c.name;
    EXPECT_EQ(req.max_tokens, 32000u) << c.name;
  }
}

TEST(AnthropicBudget, ExtraThinkingMembersSurviveACap) {
  ThinkingConfig t = thinking("enabled", 90000);
  // Capping has to change type and budget inside the existing object; building a new one would
  // lose this member.
  t.extra["display"] = "summarized";
  auto req = anthropic("claude-opus-4", t);
  EXPECT_EQ(apply_anthropic_reasoning_budget(req, 1000), ReasoningBudgetOutcome(Applied{1000}));
  EXPECT_EQ(req.thinking->extra.at("display"), "summarized");
}

ChatCompletionRequest openai(std::string model, std::optional<std::uint64_t> max) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.max_completion_tokens = max;
  return r;
}

TEST(Policy, OpenAiCap) {
  struct Case {
    std::string model;
    std::uint64_t cap;
    std::optional<std::uint64_t> in, out;
    bool capped;  // reported as a cap the policy set
  };
  // A cap of 0 switches capping off, so 50000 stays 50000 and a missing limit stays missing. With
  // a cap of 8000 a missing limit is set to 8000 and reported, but a limit already at 8000 is not.
  const std::vector<Case> cases = {
      {"o3-mini", 8000, 50000, 8000, true},        {"o3-mini", 8000, 4000, 4000, false},
      {"o3-mini", 8000, std::nullopt, 8000, true}, {"o3-mini", 8000, 8000, 8000, false},
      {"o3-mini", 0, 50000, 50000, false},         {"o1", 0, std::nullopt, std::nullopt, false},
      {"gpt-4o", 8000, 50000, 50000, false},       {"claude-opus-4", 8000, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto req = openai(c.model, c.in);
    // Nothing is blocked in this table, so the first member stays empty; the second holds the cap
    // just when the policy changed the request.
    const PolicyResult want{std::nullopt, c.capped ? std::optional<std::uint64_t>(c.cap) : std::nullopt};
    EXPECT_EQ(apply_openai_policy(req, {false, c.cap}), want) << c.model;
    EXPECT_EQ(req.max_completion_tokens, c.out) << c.model << " " << c.cap;
  }
}

TEST(Policy, AnthropicCapIsReportedOnlyWhenApplied) {
  auto req = anthropic("claude-opus-4", std::nullopt);
  // This call writes the budget into req, and the repeated call further down depends on that
  // change.
  EXPECT_EQ(apply_anthropic_policy(req, {false, 5000}), (PolicyResult{std::nullopt, 5000}));
  EXPECT_EQ(req.thinking, thinking("enabled", 5000));
  // Now exactly at the cap: kept, nothing to report.
  EXPECT_EQ(apply_anthropic_policy(req, {false, 5000}), PolicyResult{});

  auto off = anthropic("claude-opus-4", std::nullopt);
  EXPECT_EQ(apply_anthropic_policy(off, {false, 0}), PolicyResult{});
  EXPECT_EQ(off.thinking, std::nullopt);
  auto o1 = anthropic("o1", std::nullopt);  // OpenAI names are not tested on this form
  EXPECT_EQ(apply_anthropic_policy(o1, {true, 5000}), PolicyResult{});
  EXPECT_EQ(o1.thinking, std::nullopt);
}

TEST(Policy, BlockComesBeforeTheCap) {
  // 50000 is above the cap of 8000, so a cap applied before the block would show up in the final
  // check on this request.
  auto o1 = openai("o1", 50000);
  auto result = apply_openai_policy(o1, {true, 8000});
  EXPECT_EQ(result.capped, std::nullopt);
  auto& blocked = result.blocked;
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 403);
  EXPECT_EQ(blocked->title, "Reasoning Model Blocked");
  EXPECT_EQ(blocked->detail,
            "Requests to reasoning models are blocked by policy (ZENTU_REASONING_BLOCK=true). Use a non-reasoning "
            "model or disable ZENTU_REASONING_BLOCK.");
  EXPECT_EQ(o1.max_completion_tokens, 50000u);

  auto gpt = openai("gpt-4o", std::nullopt);
  EXPECT_EQ(apply_openai_policy(gpt, {true, 8000}), PolicyResult{});
  // The OpenAI form goes by OpenAI names alone, so a Claude name passes even with blocking on.
  auto opus_via_openai = openai("claude-opus-4", std::nullopt);
  EXPECT_EQ(apply_openai_policy(opus_via_openai, {true, 8000}), PolicyResult{});

  auto opus = anthropic("claude-opus-4-1", std::nullopt);
  EXPECT_EQ(apply_anthropic_policy(opus, {true, 8000}).blocked, ReasoningBlocked{});
  // Without the block, the 8000 cap would have added a thinking entry here.
  EXPECT_EQ(opus.thinking, std::nullopt);
}

}  // namespace
