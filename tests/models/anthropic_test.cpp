#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "models/anthropic.hpp"

namespace zentu::models::anthropic {
namespace {

json::Value value_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.has_value() ? *v : json::Value();
}

struct GoodCase {
  std::string body;
  std::string written;
};

TEST(AnthropicRequest, ReadsAndWritesBackByteForByte) {
  const std::vector<GoodCase> cases = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","system":null,"messages":[{"role":"user","content":"hi"}],"stream":false,"max_tokens":0})"},
      {R"({"model":"m","messages":[],"max_tokens":4294967295,"stream":true,"system":"S"})",
       R"({"model":"m","system":"S","messages":[],"stream":true,"max_tokens":4294967295})"},
      {R"({"model":"m","messages":[],"thinking":null})",
       R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":0})"},
      {R"({"model":"m","messages":[],"thinking":{"budget_tokens":18446744073709551615,"type":"enabled"}})",
       R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":0,"thinking":{"type":"enabled","budget_tokens":18446744073709551615}})"},
      // Thinking settings without a budget, with further members.
      {R"({"model":"m","messages":[],"thinking":{"type":"adaptive","display":"summarized"}})",
       R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":0,"thinking":{"type":"adaptive","display":"summarized"}})"},
      {R"({"model":"m","system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}],"messages":[]})",
       R"({"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"}],"messages":[],"stream":false,"max_tokens":0})"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null}]})",
       R"({"model":"m","system":null,"messages":[{"role":"assistant","content":null}],"stream":false,"max_tokens":0})"},
      // Array forms: a one-element request is refused (messages missing),
      // shorter thinking settings are fine now that the budget is optional.
      {R"(["m",null,[["user","x"]]])",
       R"({"model":"m","system":null,"messages":[{"role":"user","content":"x"}],"stream":false,"max_tokens":0})"},
      {R"(["m","s",[],true,9,["enabled",5]])",
       R"({"model":"m","system":"s","messages":[],"stream":true,"max_tokens":9,"thinking":{"type":"enabled","budget_tokens":5}})"},
      {R"(["m","s",[],true,9,["adaptive"]])",
       R"({"model":"m","system":"s","messages":[],"stream":true,"max_tokens":9,"thinking":{"type":"adaptive"}})"},
  };
  for (const auto& c : cases) {
    auto t = MessagesRequest::from_text(c.body);
    ASSERT_TRUE(t.has_value()) << c.body << ": " << t.error().to_string();
    EXPECT_EQ(t->to_json(), c.written) << c.body;
    auto v = MessagesRequest::from_value(value_of(c.body));
    ASSERT_TRUE(v.has_value()) << c.body << ": " << v.error().to_string();
    EXPECT_EQ(v->to_json(), c.written) << c.body;
    EXPECT_EQ(*t, *v);
    auto again = MessagesRequest::from_text(c.written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_json(), c.written);
  }
}

struct BadCase {
  std::string body;
  std::string from_value;
  std::string from_text;
};

TEST(AnthropicRequest, RefusalsNameTheFault) {
  const std::vector<BadCase> cases = {
      {R"({"messages":[]})", "missing field `model`", "missing field `model` at line 1 column 15"},
      {R"({"model":"m"})", "missing field `messages`", "missing field `messages` at line 1 column 13"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "missing field `content`",
       "missing field `content` at line 1 column 40"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"model":"m","messages":[],"max_tokens":-1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"model":"m","messages":[],"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
      {R"({"model":"m","messages":[],"max_tokens":null})", "invalid type: null, expected u32",
       "invalid type: null, expected u32 at line 1 column 44"},
      {R"({"model":"m","messages":[],"stream":null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"model":"m","messages":[],"thinking":"on"})", "invalid type: string \"on\", expected struct ThinkingConfig",
       "invalid type: string \"on\", expected struct ThinkingConfig at line 1 column 42"},
      {R"({"model":"m","messages":[],"thinking":{}})", "missing field `type`",
       "missing field `type` at line 1 column 40"},
      {R"({"model":"m","messages":[],"thinking":{"type":1}})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 47"},
      {R"({"model":"m","messages":[],"thinking":{"type":"enabled","budget_tokens":null}})",
       "invalid type: null, expected u64", "invalid type: null, expected u64 at line 1 column 76"},
      {R"({"model":"m","messages":[],"thinking":{"type":"enabled","budget_tokens":-5}})",
       "invalid value: integer `-5`, expected u64", "invalid value: integer `-5`, expected u64 at line 1 column 74"},
      {R"({"model":"m","messages":[],"thinking":{"type":"enabled","budget_tokens":1e3}})",
       "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 75"},
      {R"({"model":"m","messages":[1]})", "invalid type: integer `1`, expected struct AnthropicTurn",
       "invalid type: integer `1`, expected struct AnthropicTurn at line 1 column 26"},
      // Array forms.
      {R"([])", "invalid length 0, expected struct MessagesRequest with 6 elements",
       "invalid length 0, expected struct MessagesRequest with 6 elements at line 1 column 2"},
      {R"(["m"])", "invalid length 2, expected struct MessagesRequest with 6 elements",
       "invalid length 2, expected struct MessagesRequest with 6 elements at line 1 column 5"},
      {R"(["m",null,[["user"]]])", "invalid length 1, expected struct AnthropicTurn with 2 elements",
       "invalid length 1, expected struct AnthropicTurn with 2 elements at line 1 column 19"},
      {R"(["m",null,[],false,0,[]])", "invalid length 0, expected struct ThinkingConfig with 2 elements",
       "invalid length 0, expected struct ThinkingConfig with 2 elements at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto v = MessagesRequest::from_value(value_of(c.body));
    ASSERT_FALSE(v.has_value()) << c.body;
    EXPECT_EQ(v.error().to_string(), c.from_value) << c.body;
    auto t = MessagesRequest::from_text(c.body);
    ASSERT_FALSE(t.has_value()) << c.body;
    EXPECT_EQ(t.error().to_string(), c.from_text) << c.body;
  }
}

TEST(AnthropicRequest, DuplicateMembersFromTextOnly) {
  const std::string body = R"({"model":"m","messages":[],"stream":true,"stream":false})";
  auto t = MessagesRequest::from_text(body);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "duplicate field `stream` at line 1 column 49");
  auto v = MessagesRequest::from_value(value_of(body));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->stream);
  auto inner = MessagesRequest::from_text(R"({"model":"m","messages":[],"thinking":{"type":"a","type":"b"}})");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().to_string(), "duplicate field `type` at line 1 column 56");
}

TEST(AnthropicRequest, ExtraMembersSurviveInKeyOrder) {
  const std::string body =
      R"({"temperature":1,"model":"m","stop_sequences":["\n\nHuman:"],"metadata":{"user_id":"u"},)"
      R"("tool_choice":{"type":"auto"},"tools":[{"name":"t","input_schema":{"type":"object"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":{"type":"ephemeral"}}]}],)"
      R"("max_tokens":10})";
  const std::string written =
      R"({"model":"m","system":null,"messages":[{"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"q","type":"text"}]}],)"
      R"("stream":false,"max_tokens":10,"metadata":{"user_id":"u"},"stop_sequences":["\n\nHuman:"],"temperature":1,)"
      R"("tool_choice":{"type":"auto"},"tools":[{"input_schema":{"type":"object"},"name":"t"}]})";
  auto t = MessagesRequest::from_text(body);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->to_json(), written);
  auto v = MessagesRequest::from_value(value_of(body));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_json(), written);
}

TEST(AnthropicPromptState, SystemTextAndLastUserTurn) {
  auto r = MessagesRequest::from_text(
      R"({"model":"m","system":[{"type":"text","text":"s1"},{"type":"text","text":"s2"}],"messages":[)"
      R"({"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
      R"({"role":"user","content":["x",{"type":"text","text":"y"}]}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->extract_prompt_state(), (PromptState{"s1\ns2", "x\ny"}));
  auto tool = MessagesRequest::from_text(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"out"}]}]})");
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->extract_prompt_state().user, "out");
  // A request without system has the JSON text of null as its system part.
  auto bare = MessagesRequest::from_text(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->extract_prompt_state(), (PromptState{"null", ""}));
}

}  // namespace
}  // namespace zentu::models::anthropic
