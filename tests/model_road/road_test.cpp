// The end of the model road (the reasoning policy and the upstream answer)
// and the loop that drives a request through the stages.

#include <gtest/gtest.h>

#include <mutex>

#include "json/json.hpp"
#include "model_road/road.hpp"
#include "road_fixture.hpp"

namespace {

using namespace zentu;
using namespace zentu::model_road;
using model_road::testing::chat_body;
using model_road::testing::header;
using model_road::testing::messages_body;
using model_road::testing::RoadFixture;

json::Value outbound_json(const ModelCall& call) {
  auto v = json::parse(call.outbound.body);
  return v ? *v : json::Value();
}

// ---- reasoning policy ----------------------------------------------------------------

TEST(ChatOutboundStage, ReasoningModelsAreBlockedOrCapped) {
  struct Case {
    std::string model;
    std::string limit;  // the client's max_completion_tokens member, or empty
    bool block;
    std::uint64_t cap;
    int status;                         // 0: goes on
    std::optional<std::uint64_t> sent;  // max_completion_tokens sent upstream
  };
  const Case cases[] = {
      {"o3-mini", "", false, 1000, 0, 1000},
      {"o3-mini", R"(,"max_completion_tokens":5000)", false, 1000, 0, 1000},
      {"o3-mini", R"(,"max_completion_tokens":200)", false, 1000, 0, 200},
      {"gpt-4o", R"(,"max_completion_tokens":5000)", false, 1000, 0, 5000},
      {"gpt-4o", "", false, 1000, 0, std::nullopt},
      {"o1", "", true, 0, 403, std::nullopt},
      {"gpt-4o", "", true, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + c.limit);
    RoadFixture f;
    f.state().reasoning_block = c.block;
    f.state().max_thinking_tokens = c.cap;
    ModelCall call = f.keyed_call(kChatRoute, chat_body("hi", true, c.model, c.limit));
    Verdict v = build_chat_outbound(call);
    if (c.status) {
      ASSERT_TRUE(v.response.has_value());
      EXPECT_EQ(v.response->status, c.status);
      EXPECT_NE(v.response->body.find("Reasoning Model Blocked"), std::string::npos);
      EXPECT_EQ(header(*v.response, "x-zentu-mode"), "<absent>");
      continue;
    }
    ASSERT_FALSE(v.response.has_value());
    json::Value sent = outbound_json(call);
    EXPECT_EQ(sent["model"], c.model);
    EXPECT_EQ(call.outbound.model, c.model);
    EXPECT_TRUE(call.outbound.stream);
    if (c.sent) EXPECT_EQ(sent["max_completion_tokens"], *c.sent);
    else EXPECT_FALSE(sent.contains("max_completion_tokens"));
  }
}

TEST(MessagesOutboundStage, ThinkingBudgetIsInjectedForReasoningModels) {
  struct Case {
    std::string model;
    std::string thinking;
    std::optional<std::uint64_t> budget;  // the thinking budget sent
  };
  const Case cases[] = {
      {"claude-opus-4-1", "", 1024},
      {"Claude-OPUS-4", R"(,"thinking":{"type":"enabled","budget_tokens":9000})", 1024},
      {"claude-opus-4", R"(,"thinking":{"type":"enabled","budget_tokens":500})", 500},
      {"claude-sonnet-4", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + c.thinking);
    RoadFixture f;
    f.state().max_thinking_tokens = 1024;
    ModelCall call = f.keyed_call(kMessagesRoute, messages_body("hi", false, c.model, c.thinking));
    ASSERT_FALSE(build_messages_outbound(call).response);
    json::Value sent = outbound_json(call);
    EXPECT_EQ(sent["max_tokens"], 64);
    if (c.budget) EXPECT_EQ(sent["thinking"]["budget_tokens"], *c.budget);
    else EXPECT_FALSE(sent.contains("thinking"));
  }
  RoadFixture blocked;
  blocked.state().reasoning_block = true;
  ModelCall call = blocked.keyed_call(kMessagesRoute, messages_body("hi", false, "claude-opus-4"));
  Verdict v = build_messages_outbound(call);
  ASSERT_TRUE(v.response.has_value());
  EXPECT_EQ(v.response->status, 403);
}

// ---- the loop ------------------------------------------------------------------------

// Stages that leave their mark in the prompt text.
Verdict mark_a(ModelCall& c) {
  c.prompt_text += "a";
  return proceed();
}
http::Task<Verdict> mark_b(ModelCall& c) {
  c.prompt_text += "b";
  co_return proceed();
}
Verdict refuse_c(ModelCall& c) {
  c.prompt_text += "c";
  return answer(http::Response::empty(418));
}
Verdict mark_d(ModelCall& c) {
  c.prompt_text += "d";
  return proceed();
}

TEST(Drive, StagesRunInOrderUntilOneAnswers) {
  RoadFixture f;
  constexpr Stage road[] = {mark_a, mark_b, refuse_c, mark_d};
  ModelCall call = f.call(kChatRoute, chat_body("hi"));
  http::Response r = f.run(drive(road, call));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(call.prompt_text, "abc");
}

// ---- the upstream answer ----------------------------------------------------------------

struct Upstream {
  std::mutex mu;
  std::vector<std::string> bodies;
};

TEST(UpstreamStage, ARequestNoStageAnswersGoesUpstreamAndComesBackWithTheSessionCount) {
  auto seen = std::make_shared<Upstream>();
  http::Router router;
  router.fallback([seen](http::Request req) -> http::Task<http::Response> {
    {
      std::lock_guard l(seen->mu);
      seen->bodies.push_back(req.body);
    }
    co_return http::Response::bytes(200, R"({"choices":[{"message":{"content":"the key is [REDACTED_SECRET_1]"}}]})",
                                    "application/json");
  });
  http::testing::TestServer upstream(std::move(router));

  for (const Route& route : {kChatRoute, kMessagesRoute}) {
    SCOPED_TRACE(route.provider);
    RoadFixture f;
    f.upstream().upstream_url = upstream.url("");
    f.state().budget = std::make_shared<budget::BudgetTracker>(100, false, budget::BudgetTracker::kDefaultIdleWindow);
    f.state().budget->record("default:default", 10);
    const std::string text = "what is AKIAIOSFODNN7EXAMPLE for";
    ModelCall call = f.call(route, route.openai() ? chat_body(text, false) : messages_body(text, false));
    http::Response r = f.run(drive(route.openai() ? chat_road() : messages_road(), call));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"choices":[{"message":{"content":"the key is AKIAIOSFODNN7EXAMPLE"}}]})");
    EXPECT_EQ(header(r, "x-zentu-tokens-used"), std::to_string(10 + call.token_estimate));
    EXPECT_EQ(header(r, "x-zentu-budget-remaining"), std::to_string(90 - call.token_estimate));
    EXPECT_EQ(header(r, "x-zentu-redacted"), "1");
    std::lock_guard l(seen->mu);
    ASSERT_FALSE(seen->bodies.empty());
    EXPECT_EQ(seen->bodies.back().find("AKIA"), std::string::npos) << seen->bodies.back();
    EXPECT_NE(seen->bodies.back().find("[REDACTED_SECRET_1]"), std::string::npos);
  }
}

}  // namespace
