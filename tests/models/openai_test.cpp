/*
 * Pins how chat completion requests are read, refused and written back as JSON. Bodies go through
 * `from_text` on the raw text and `from_value` on a parsed `json::Value`; good bodies must give
 * equal requests from both, while the two refusals of a bad body may be worded differently.
 * Expected results are complete literal strings, so a change in member order, number form or
 * wording fails here. Later tests cover the nesting limit, unmodelled members and the text drawn
 * from message content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "models/openai.hpp"

namespace zentu::models::openai {
namespace {

// Uses a non-fatal check because gtest's ASSERT macros cannot be used in a function that returns a
// value. Text that fails to parse marks the test as failed and yields a default value, so the
// caller never dereferences an empty result.
json::Value value_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.has_value() ? *v : json::Value();
}

// A body that both readers accept, with its written form.
struct GoodCase {
  std::string body;
  // The writer's own form, not the input's: members in the order model, messages, stream,
  // max_completion_tokens, with `stream` written as false when the body left it out.
  std::string written;
};

TEST(OpenAiRequest, ReadsAndWritesBackByteForByte) {
  // Modelled optional members given as null are dropped on writing, while a null `content` is
  // kept. Free-form JSON inside `content` gets sorted keys and normal number forms, so `2.50`
  // becomes `2.5` and `1e2` becomes `100.0`. In the array forms the position picks the member: the
  // fifth element of a message, `"id"`, lands in `tool_call_id`. The largest u64,
  // 18446744073709551615, must pass unrounded, which a trip through a double would not give.
  const std::vector<GoodCase> cases = {
      {R"({"model":"m","messages":[]})", R"({"model":"m","messages":[],"stream":false})"},
      {R"({"messages":[{"content":"hi","role":"user"}],"stream":true,"model":"m","max_completion_tokens":18446744073709551615})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"max_completion_tokens":18446744073709551615})"},
      {R"({"model":"m","messages":[],"max_completion_tokens":null})", R"({"model":"m","messages":[],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"tool","content":[{"type":"text","text":"a","z":1,"b":2.50}],"name":"n","tool_call_id":"c1","tool_calls":null}]})",
       R"({"model":"m","messages":[{"role":"tool","content":[{"b":2.5,"text":"a","type":"text","z":1}],"name":"n","tool_call_id":"c1"}],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"Any Role","content":{"b":1e2,"a":"\u0001é"}}]})",
       R"({"model":"m","messages":[{"role":"Any Role","content":{"a":"\u0001é","b":100.0}}],"stream":false})"},
      // Array forms.
      {R"(["m",[]])", R"({"model":"m","messages":[],"stream":false})"},
      {R"(["m",[["user","x"]],true,5])",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,"max_completion_tokens":5})"},
      {R"(["m",[["user","x",null,null,"id"]]])",
       R"({"model":"m","messages":[{"role":"user","content":"x","tool_call_id":"id"}],"stream":false})"},
  };
  for (const auto& c : cases) {
    auto t = ChatCompletionRequest::from_text(c.body);
    // The error is streamed only when the assertion fails, so `t.error()` is not called on a
    // result that holds a request. ASSERT also ends the test before the dereferences below.
    ASSERT_TRUE(t.has_value()) << c.body << ": " << t.error().to_string();
    EXPECT_EQ(t->to_json(), c.written) << c.body;
    auto v = ChatCompletionRequest::from_value(value_of(c.body));
    ASSERT_TRUE(v.has_value()) << c.body << ": " << v.error().to_string();
    EXPECT_EQ(v->to_json(), c.written) << c.body;
    // Compares the requests themselves as well, since two different requests could still write the
    // same text.
    EXPECT_EQ(*t, *v);
    // What is written reads back to the same request.
    auto again = ChatCompletionRequest::from_text(c.written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_json(), c.written);
  }
}

// One faulty body with two expected messages, because the readers know different things: the text
// reader has a position, while the value reader already knows an array's full length.
struct BadCase {
  std::string body;
  std::string from_value;  // the error of reading the parsed value
  std::string from_text;   // the error of reading the text
};

TEST(OpenAiRequest, RefusalsNameTheFault) {
  // Columns count from 1. A wrong scalar is reported at its last character, so the 5 given as
  // model is column 10. A wrong array or object is reported just before its opening bracket, so
  // `["m"]` as model gives column 9; a missing field is reported at the closing brace. `-1` is an
  // integer outside u64, hence an invalid value, while `100.0` and `1e2` are floating point, hence
  // an invalid type although whole. Given five array elements, the text reader stops where the
  // fifth begins, at column 17.
  const std::vector<BadCase> cases = {
      {R"({})", "missing field `model`", "missing field `model` at line 1 column 2"},
      {R"({"messages":[]})", "missing field `model`", "missing field `model` at line 1 column 15"},
      {R"({"model":"m"})", "missing field `messages`", "missing field `messages` at line 1 column 13"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "missing field `content`",
       "missing field `content` at line 1 column 40"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "missing field `role`",
       "missing field `role` at line 1 column 40"},
      {R"({"model":"m","messages":[],"stream":null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"model":"m","messages":[],"stream":"yes"})", "invalid type: string \"yes\", expected a boolean",
       "invalid type: string \"yes\", expected a boolean at line 1 column 41"},
      {R"({"model":5,"messages":[]})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"model":["m"],"messages":[]})", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"model":"m","messages":{}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"model":"m","messages":[],"max_completion_tokens":100.0})",
       "invalid type: floating point `100.0`, expected u64",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 56"},
      {R"({"model":"m","messages":[],"max_completion_tokens":1e2})",
       "invalid type: floating point `100.0`, expected u64",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 54"},
      {R"({"model":"m","messages":[],"max_completion_tokens":-1})", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"model":"m","messages":[],"max_completion_tokens":true})", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected u64 at line 1 column 55"},
      {R"({"model":"m","messages":["hi"]})", "invalid type: string \"hi\", expected struct ChatMessage",
       "invalid type: string \"hi\", expected struct ChatMessage at line 1 column 29"},
      {R"({"model":"m","messages":[{"role":null,"content":1}]})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 37"},
      {R"({"model":"m","messages":[{"role":"u","content":1,"name":3}]})",
       "invalid type: integer `3`, expected a string",
       "invalid type: integer `3`, expected a string at line 1 column 57"},
      {R"("m")", "invalid type: string \"m\", expected struct ChatCompletionRequest",
       "invalid type: string \"m\", expected struct ChatCompletionRequest at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct ChatCompletionRequest",
       "invalid type: null, expected struct ChatCompletionRequest at line 1 column 4"},
      // Array forms.
      {R"(["m"])", "invalid length 1, expected struct ChatCompletionRequest with 4 elements",
       "invalid length 1, expected struct ChatCompletionRequest with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct ChatCompletionRequest with 4 elements",
       "invalid length 0, expected struct ChatCompletionRequest with 4 elements at line 1 column 2"},
      {R"(["m",[["user"]]])", "invalid length 1, expected struct ChatMessage with 5 elements",
       "invalid length 1, expected struct ChatMessage with 5 elements at line 1 column 14"},
      {R"(["m",[],false,1,"extra"])", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 17"},
      // The first faulty member in input order is reported; a value holds
      // its members sorted, so there "messages" comes before "model".
      {R"({"model":1,"messages":2})", "invalid type: integer `2`, expected a sequence",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto v = ChatCompletionRequest::from_value(value_of(c.body));
    ASSERT_FALSE(v.has_value()) << c.body;
    EXPECT_EQ(v.error().to_string(), c.from_value) << c.body;
    auto t = ChatCompletionRequest::from_text(c.body);
    ASSERT_FALSE(t.has_value()) << c.body;
    EXPECT_EQ(t.error().to_string(), c.from_text) << c.body;
  }
}

TEST(OpenAiRequest, TextOnlyRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"a","messages":[],"model":"b"})", "duplicate field `model` at line 1 column 34"},
      {R"({"model":"a","messages":[{"role":"u","content":1,"content":2}]})",
       "duplicate field `content` at line 1 column 58"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"a","messages":[]} x)", "trailing characters at line 1 column 29"},
      {"{\n  \"model\": \"a\",\n  \"messages\": [],\n  \"stream\": 1\n}",
       "invalid type: integer `1`, expected a boolean at line 4 column 13"},
  };
  for (const auto& [body, error] : cases) {
    auto t = ChatCompletionRequest::from_text(body);
    ASSERT_FALSE(t.has_value()) << body;
    EXPECT_EQ(t.error().to_string(), error) << body;
  }
  // The parsed value keeps the later duplicate.
  auto v = ChatCompletionRequest::from_value(value_of(R"({"model":"a","messages":[],"model":"b"})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->model, "b");
}

TEST(OpenAiRequest, DepthLimitCountsTheRequestLevels) {
  // request (1) > messages (2) > message (3) > content array (4) ...
  auto body = [](int content_depth) {
    return R"({"model":"m","messages":[{"role":"u","content":)" + std::string(content_depth, '[') +
           std::string(content_depth, ']') + "}]}";
  };
  // 124 content levels plus the 3 around them give 127, which passes; one more gives 128 and is
  // refused. An extra level counted in the reader would shift this limit.
  EXPECT_TRUE(ChatCompletionRequest::from_text(body(124)).has_value());
  auto r = ChatCompletionRequest::from_text(body(125));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(OpenAiRequest, ExtraMembersSurviveInKeyOrder) {
  // `max_tokens` is not a modelled member of this request, so it travels as an extra like `tools`
  // and `stop`. The message's `refusal` is an extra too and keeps its null, whereas a null in a
  // modelled optional member such as `tool_calls` is dropped.
  const std::string body =
      R"({"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"model":"m","temperature":0.2,)"
      R"("messages":[{"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"1"}]}],)"
      R"("tool_choice":"auto","stop":["x"],"max_tokens":7,"response_format":{"type":"json_object"}})";
  // Extras come after the modelled members and are sorted by key at both levels: `max_tokens` to
  // `tools` follow `stream`, and `refusal` follows `tool_calls`.
  const std::string written =
      R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"1"}],"refusal":null}],)"
      R"("stream":false,"max_tokens":7,"response_format":{"type":"json_object"},"stop":["x"],"temperature":0.2,)"
      R"("tool_choice":"auto","tools":[{"function":{"name":"f","parameters":{}},"type":"function"}]})";
  auto t = ChatCompletionRequest::from_text(body);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->to_json(), written);
  auto v = ChatCompletionRequest::from_value(value_of(body));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_json(), written);
  // Extras never feed the prompt state.
  EXPECT_EQ(t->extract_prompt_state(), (PromptState{"", ""}));
  // An unknown member given twice: the later counts, as in any JSON value.
  auto twice = ChatCompletionRequest::from_text(R"({"model":"m","messages":[],"top_p":1,"top_p":2})");
  // This differs from a modelled member: a second `model` makes the same reader refuse the body.
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->to_json(), R"({"model":"m","messages":[],"stream":false,"top_p":2})");
}

TEST(OpenAiRequest, MovingReadTakesTheSameRequest) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t"}],"x":1}]})";
  json::Value v = value_of(body);
  // The lvalue read comes first and has to leave `v` whole, since the second read moves from it.
  auto copied = ChatCompletionRequest::from_value(v);
  auto moved = ChatCompletionRequest::from_value(std::move(v));
  ASSERT_TRUE(copied.has_value());
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*copied, *moved);
}

TEST(OpenAiContentText, PartsJoinedByLineFeed) {
  struct Case {
    std::string content;
    std::string text;
  };
  // A string is taken as it is, an array is reduced to its text parts, and other values become
  // JSON text with sorted keys. A `text` is used when the part's type is a text type, empty,
  // absent or not a string; `tool_result` gives its `content` instead, and an image gives nothing
  // even if it has a `text`. Skipped parts leave no empty line: the second case has five elements
  // and gives three lines.
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"(["a", {"type":"text","text":"b"}, {"type":"image_url","image_url":{}}, {"content":"c"}, 7])", "a\nb\nc"},
      {R"([{"type":"input_text","text":"i"},{"type":"output_text","text":"o"},{"type":"","text":"e"},{"text":"n"}])",
       "i\no\ne\nn"},
      {R"([{"type":5,"text":"non-string type"}])", "non-string type"},
      {R"([{"type":"tool_result","text":"t","content":"r"}])", "r"},
      {R"([{"type":"image","text":"t"}])", ""},
      {R"([])", ""},
      {R"([null, 1, {"text":2}])", ""},
      {R"({"type":"tool_result","content":"x"})", R"({"content":"x","type":"tool_result"})"},
      {R"(null)", "null"},
      {R"(42)", "42"},
      {R"(1e2)", "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_text(value_of(c.content)), c.text) << c.content;
}

TEST(OpenAiPartText, TextOfOnePart) {
  EXPECT_EQ(part_text(value_of(R"({"type":"input_text","text":"q"})")), "q");
  EXPECT_EQ(part_text(value_of(R"("s")")), "s");
  EXPECT_EQ(part_text(value_of(R"({"type":"image","text":"t"})")), std::nullopt);
  // A `text` that is not a string does not end the search: `content` is tried next.
  EXPECT_EQ(part_text(value_of(R"({"type":"text","text":1,"content":"c"})")), "c");
  EXPECT_EQ(part_text(value_of(R"(3)")), std::nullopt);
}

TEST(OpenAiPromptState, LastOfEachRole) {
  // `system` and `user` both appear twice, so the later texts, B and 2, are expected. The closing
  // message has the role `User`; roles are compared with case, or it would replace the 2.
  auto r = ChatCompletionRequest::from_text(
      R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"user","content":"1"},)"
      R"({"role":"system","content":"B"},{"role":"assistant","content":"x"},{"role":"user","content":"2"},)"
      R"({"role":"User","content":"not me"}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->extract_prompt_state(), (PromptState{"B", "2"}));
  auto none = ChatCompletionRequest::from_text(R"({"model":"m","messages":[{"role":"assistant","content":"x"}]})");
  ASSERT_TRUE(none.has_value());
  // A role that does not occur gives the empty string, not an error.
  EXPECT_EQ(none->extract_prompt_state(), (PromptState{"", ""}));
  auto parts = ChatCompletionRequest::from_text(
      R"({"model":"m","messages":[{"role":"user","content":["x",{"type":"text","text":"y"}]}]})");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->extract_prompt_state().user, "x\ny");
}

}  // namespace
}  // namespace zentu::models::openai
