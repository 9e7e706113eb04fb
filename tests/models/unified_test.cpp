/*
 * Checks the conversions between a unified request and two wire formats, chat completions and
 * Anthropic messages. `from_openai` and `from_anthropic` build the unified view,
 * `merge_system_messages` lifts system turns into its system prompt, and `to_openai` and
 * `to_anthropic` turn the view back into a request. Most bodies start and end as JSON text, so a
 * test sees what was kept, dropped or given a default on the way. The view is moved into the final
 * conversion, so checks on it have to come before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "models/unified.hpp"

namespace zentu::models::unified {
namespace {

json::Value value_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.has_value() ? *v : json::Value();
}

// A refused body fails the test here and gives an empty request, so the conversion under test
// still runs.
openai::ChatCompletionRequest chat(const std::string& body) {
  auto r = openai::ChatCompletionRequest::from_text(body);
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().to_string();
  return r.has_value() ? *r : openai::ChatCompletionRequest{};
}

anthropic::MessagesRequest messages(const std::string& body) {
  auto r = anthropic::MessagesRequest::from_text(body);
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().to_string();
  return r.has_value() ? *r : anthropic::MessagesRequest{};
}

// `write_messages` adds a named member to an object that is already open, so the list is wrapped
// in one. `close()` ends that object and has to run before `out` is returned.
std::string list_json(const std::vector<UnifiedMessage>& ms) {
  std::string out;
  json::ObjectWriter obj(out);
  write_messages(obj, "messages", ms);
  obj.close();
  return out;
}

TEST(UnifiedContentText, OnlyTextPartsRunTogether) {
  struct Case {
    std::string content;
    std::string text;
  };
  // Stricter than the chat module's `content_text`: an array element counts only if its `type` is
  // exactly `text` and its `text` is a string, and nothing is put between the pieces. In the third
  // case the bare string, the `input_text` part, the part without a type, the numeric text and the
  // 3 all fall away, leaving `t`.
  const std::vector<Case> cases = {
      {R"("s")", "s"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "ab"},
      {R"(["x",{"type":"input_text","text":"i"},{"text":"n"},{"type":"text","text":1},{"type":"text","text":"t"},3])",
       "t"},
      {R"([])", ""},
      {R"(null)", "null"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"(true)", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_text(value_of(c.content)), c.text) << c.content;
}

// Chat request -> unified view: the system text and the message list.
struct FromChatCase {
  std::string body;
  std::string system;
  std::string messages;  // the message list as written by write_messages
  std::string back;      // converted back into the chat form
};

TEST(UnifiedFromOpenAi, SystemMessagesMerge) {
  // A blank line is put between system texts whenever the text so far is not empty, whatever the
  // next one holds. So an empty text before `B` gives `B`, but an image-only message after `A`
  // gives `A` and a trailing blank line. Text blocks within one message run together without it.
  // The merged message loses its `name`, and a role spelled `System` stays in the list as an
  // ordinary message.
  const std::vector<FromChatCase> cases = {
      {R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"user","content":"u"},{"role":"system","content":"B","name":"n"}]})",
       "A\n\nB", R"({"messages":[{"role":"user","content":"u"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"A\n\nB"},{"role":"user","content":"u"}],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"system","content":""},{"role":"system","content":"B"}]})", "B",
       R"({"messages":[]})", R"({"model":"m","messages":[{"role":"system","content":"B"}],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"image"}]},{"role":"system","content":"B"}]})",
       "B", R"({"messages":[]})", R"({"model":"m","messages":[{"role":"system","content":"B"}],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"system","content":[{"type":"image"}]}]})",
       "A\n\n", R"({"messages":[]})",
       R"({"model":"m","messages":[{"role":"system","content":"A\n\n"}],"stream":false})"},
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       "ab", R"({"messages":[]})", R"({"model":"m","messages":[{"role":"system","content":"ab"}],"stream":false})"},
      {R"({"model":"m","stream":true,"max_completion_tokens":500,"messages":[{"role":"System","content":"c"},{"role":"assistant","content":null,"name":"bob","tool_calls":[{"id":"1"}],"tool_call_id":"t"}]})",
       "",
       R"({"messages":[{"role":"System","content":"c"},{"role":"assistant","content":null,"name":"bob","tool_calls":[{"id":"1"}],"tool_call_id":"t"}]})",
       R"({"model":"m","messages":[{"role":"System","content":"c"},{"role":"assistant","content":null,"name":"bob","tool_calls":[{"id":"1"}],"tool_call_id":"t"}],"stream":true})"},
  };
  for (const auto& c : cases) {
    UnifiedRequest u = from_openai(chat(c.body));
    EXPECT_EQ(u.system.text(), c.system) << c.body;
    EXPECT_EQ(list_json(u.messages), c.messages) << c.body;
    // Also holds for the body with `max_completion_tokens` 500: the limit is neither taken into
    // the view nor written back.
    EXPECT_EQ(u.max_tokens, std::nullopt);
    EXPECT_EQ(to_openai(std::move(u)).to_json(), c.back) << c.body;
  }
}

struct FromMessagesCase {
  std::string body;
  std::string system;
  // A body without `max_tokens` is read as 0, not as an unset optional.
  std::optional<std::uint32_t> max_tokens;
  std::string back;
};

TEST(UnifiedFromAnthropic, SystemTextAndTokenLimit) {
  // An empty system text is written as null, whether the member was missing or was an empty
  // string. The 0 read for a missing token limit is written back as 0, so the default used for a
  // view built in code does not step in.
  const std::vector<FromMessagesCase> cases = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "", 0,
       R"({"model":"m","system":null,"messages":[{"role":"user","content":"hi"}],"stream":false,"max_tokens":0})"},
      {R"({"model":"m","system":"S","stream":true,"max_tokens":77,"messages":[]})", "S", 77,
       R"({"model":"m","system":"S","messages":[],"stream":true,"max_tokens":77})"},
      // Any other value is its JSON text, sent as a text.
      {R"({"model":"m","system":42,"messages":[]})", "42", 0,
       R"({"model":"m","system":"42","messages":[],"stream":false,"max_tokens":0})"},
      {R"({"model":"m","system":"","messages":[]})", "", 0,
       R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":0})"},
      // The thinking settings as sent come back.
      {R"({"model":"m","messages":[],"thinking":{"type":"enabled","budget_tokens":10}})", "", 0,
       R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":0,"thinking":{"type":"enabled","budget_tokens":10}})"},
  };
  for (const auto& c : cases) {
    UnifiedRequest u = from_anthropic(messages(c.body));
    EXPECT_EQ(u.system.text(), c.system) << c.body;
    EXPECT_EQ(u.max_tokens, c.max_tokens) << c.body;
    EXPECT_EQ(to_anthropic(std::move(u)).to_json(), c.back) << c.body;
  }
}

TEST(UnifiedFromAnthropic, SystemBlocksStayBlocksWhenTheirTextsChange) {
  const std::string body =
      R"({"model":"m","system":[{"type":"text","text":"be ","cache_control":{"type":"ephemeral"}},{"type":"text","text":"brief"},)"
      R"({"type":"text","text":"!","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
      R"("messages":[{"role":"user","content":"q"}],"max_tokens":5})";

  UnifiedRequest same = from_anthropic(messages(body));
  EXPECT_EQ(same.system.text(), "be brief!");  // blocks run together
  EXPECT_EQ(
      to_anthropic(std::move(same)).to_json(),
      R"({"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"be ","type":"text"},)"
      R"({"text":"brief","type":"text"},{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"!","type":"text"}],)"
      R"("messages":[{"role":"user","content":"q"}],"stream":false,"max_tokens":5})");

  // Each block's text is edited in place; its other members stay.
  UnifiedRequest changed = from_anthropic(messages(body));
  // The callback gets a reference into the prompt, so assigning to `text` changes that block
  // alone. `in_block` is true here because the system arrived as a block list.
  changed.system.for_each_text([](std::string& text, bool in_block) {
    EXPECT_TRUE(in_block);
    if (text == "brief") text = "[REDACTED]";
  });
  EXPECT_EQ(changed.system.text(), "be [REDACTED]!");
  // A merged system message follows the client's blocks as a block of its own.
  changed.messages.insert(changed.messages.begin(), UnifiedMessage{"system", "sys turn", {}, {}, {}, {}});
  // The joining blank line shows in `text()` only: in the JSON below the new block holds just `sys
  // turn`, and the earlier blocks are unchanged.
  merge_system_messages(changed);
  EXPECT_EQ(changed.system.text(), "be [REDACTED]!\n\nsys turn");
  EXPECT_EQ(changed.messages.size(), 1u);
  EXPECT_EQ(
      to_anthropic(std::move(changed)).to_json(),
      R"({"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"be ","type":"text"},)"
      R"({"text":"[REDACTED]","type":"text"},{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"!","type":"text"},)"
      R"({"text":"sys turn","type":"text"}],"messages":[{"role":"user","content":"q"}],"stream":false,"max_tokens":5})");

  // A text system with a merged message becomes blocks; an empty text adds no block.
  UnifiedRequest text = from_anthropic(messages(
      R"({"model":"m","system":"S","messages":[{"role":"system","content":[{"type":"text","text":"T"}]},{"role":"system","content":""}]})"));
  merge_system_messages(text);
  // Two texts follow `S`, so the separator appears twice, the second time before the empty text;
  // the written form has blocks for `S` and `T` alone.
  EXPECT_EQ(text.system.text(), "S\n\nT\n\n");
  EXPECT_EQ(
      to_anthropic(std::move(text)).to_json(),
      R"({"model":"m","system":[{"text":"S","type":"text"},{"text":"T","type":"text"}],"messages":[],"stream":false,"max_tokens":0})");

  // An empty block list gives the empty text and comes back as it was.
  UnifiedRequest empty = from_anthropic(messages(R"({"model":"m","system":[],"messages":[]})"));
  // An empty list is not the same as no system: it is written as `[]`, where an empty text is
  // written as null.
  EXPECT_EQ(empty.system.text(), "");
  EXPECT_EQ(to_anthropic(std::move(empty)).to_json(),
            R"({"model":"m","system":[],"messages":[],"stream":false,"max_tokens":0})");

  // A view built in code: the Parts' rules apply.
  UnifiedRequest fresh;
  fresh.model = "m";
  // With `max_tokens` left unset the writer falls back to 4096; a 0 read from a body would stay 0.
  EXPECT_EQ(to_anthropic(std::move(fresh)).to_json(),
            R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":4096})");
  UnifiedRequest plain;
  plain.model = "m";
  plain.system = SystemPrompt("p");
  EXPECT_EQ(to_openai(std::move(plain)).to_json(),
            R"({"model":"m","messages":[{"role":"system","content":"p"}],"stream":false})");
}

// A system turn merged into `system` keeps the prompt-cache marker of its
// last content block on the block it becomes.
TEST(UnifiedFromAnthropic, MergedSystemTurnKeepsItsCacheMarker) {
  struct Case {
    const char* label;
    std::string system;  // the request's `system` member
    std::string turn;    // the content of the system turn at the end of the messages
    std::string text;    // the system text the stages read
    std::string sent;    // `system` as written back
  };
  const std::string eph = R"({"type":"ephemeral"})";
  // The blocks of one turn are joined into a single new block, so at most one marker can survive:
  // `env` and ` cwd` become `env cwd` with the `1h` marker of the last. With `a` marked and `b`
  // not, the marker is dropped. Without an earlier system text there is no leading blank line. The
  // marked image yields no block, yet the system text still gains the separator after `S`.
  const std::vector<Case> cases = {
      {"blocks, then a marked turn", R"([{"type":"text","text":"S","cache_control":)" + eph + "}]",
       R"([{"type":"text","text":"env"},{"type":"text","text":" cwd","cache_control":{"type":"ephemeral","ttl":"1h"}}])",
       "S\n\nenv cwd",
       R"([{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"},)"
       R"({"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"env cwd","type":"text"}])"},
      {"no system at all", "null", R"([{"type":"text","text":"env","cache_control":)" + eph + "}]", "env",
       R"([{"cache_control":{"type":"ephemeral"},"text":"env","type":"text"}])"},
      {"a text system", R"("S")", R"([{"type":"text","text":"env","cache_control":)" + eph + "}]", "S\n\nenv",
       R"([{"text":"S","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"env","type":"text"}])"},
      // Only the last block's marker counts.
      {"marker on an earlier block", R"("S")",
       R"([{"type":"text","text":"a","cache_control":)" + eph + R"(},{"type":"text","text":"b"}])", "S\n\nab",
       R"([{"text":"S","type":"text"},{"text":"ab","type":"text"}])"},
      {"a string turn", R"("S")", R"("env")", "S\n\nenv",
       R"([{"text":"S","type":"text"},{"text":"env","type":"text"}])"},
      // No text, no block: the marker has nothing to sit on.
      {"marked turn without text", R"("S")", R"([{"type":"image","cache_control":)" + eph + "}]", "S\n\n",
       R"([{"text":"S","type":"text"}])"},
  };
  for (const auto& c : cases) {
    UnifiedRequest u = from_anthropic(
        messages(R"({"model":"m","system":)" + c.system +
                 R"(,"messages":[{"role":"user","content":"q"},{"role":"system","content":)" + c.turn + "}]}"));
    // The merge is a step of its own after `from_anthropic`, whereas `from_openai` returns a view
    // with its system messages already merged.
    merge_system_messages(u);
    ASSERT_EQ(u.messages.size(), 1u) << c.label;
    EXPECT_EQ(u.system.text(), c.text) << c.label;
    // Only the `system` member is compared. Reading the output back sorts its keys, so the order
    // in which they were written is not checked here.
    EXPECT_EQ(json::to_compact(value_of(to_anthropic(std::move(u)).to_json())["system"]), c.sent) << c.label;
  }
}

TEST(UnifiedToAnthropic, ReasoningPolicyMaySetThinking) {
  UnifiedRequest u =
      from_anthropic(messages(R"({"model":"m","messages":[],"thinking":{"type":"adaptive","display":"x"}})"));
  anthropic::MessagesRequest out = to_anthropic(std::move(u));
  ASSERT_TRUE(out.thinking.has_value());
  EXPECT_EQ(out.thinking->type, "adaptive");
  // Assigned after the conversion, the new config replaces the old one as a whole, so the
  // `display` sent by the client is gone from the output.
  out.thinking = anthropic::ThinkingConfig{"enabled", 1024, {}};
  EXPECT_EQ(
      out.to_json(),
      R"({"model":"m","system":null,"messages":[],"stream":false,"max_tokens":0,"thinking":{"type":"enabled","budget_tokens":1024}})");
}

TEST(UnifiedToOpenAi, FromAnthropicView) {
  UnifiedRequest u = from_anthropic(messages(
      R"({"model":"m","system":"S","messages":[{"role":"user","content":"q"}],"max_tokens":9,"tools":[{"name":"t"}]})"));
  // Anthropic request members do not belong in a chat request.
  EXPECT_EQ(
      to_openai(std::move(u)).to_json(),
      R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"q"}],"stream":false})");
  UnifiedRequest v;
  v.model = "m";
  // The reverse direction: `name`, `tool_calls` and `tool_call_id` are set so that the check can
  // show they are left out of an Anthropic message.
  v.messages.push_back(UnifiedMessage{"user", "x", "n", json::Value::array(), "id", {}});
  v.max_tokens = 3;
  EXPECT_EQ(to_anthropic(std::move(v)).to_json(),
            R"({"model":"m","system":null,"messages":[{"role":"user","content":"x"}],"stream":false,"max_tokens":3})");
}

TEST(UnifiedRoundTrip, ExtraMembersSurviveReadConvertWrite) {
  // Extras are kept at the level where they were read: `cache` stays with its message, while
  // `tools`, `tool_choice` and `temperature` stay out of the message list and are written at the
  // end of the request.
  const std::string chat_body =
      R"({"model":"m","stream":true,"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto",)"
      R"("temperature":0.5,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"q","cache":1}]})";
  UnifiedRequest cu = from_openai(chat(chat_body));
  // Extras reach the upstream, so the message list (the cache-key material)
  // holds them too, after the modelled members.
  EXPECT_EQ(list_json(cu.messages), R"({"messages":[{"role":"user","content":"q","cache":1}]})");
  EXPECT_EQ(
      to_openai(std::move(cu)).to_json(),
      R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"q","cache":1}],"stream":true,)"
      R"("temperature":0.5,"tool_choice":"auto","tools":[{"function":{"name":"f"},"type":"function"}]})");

  const std::string msg_body =
      R"({"model":"m","system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":"q"}],"max_tokens":100,"tools":[{"name":"t","input_schema":{}}],)"
      R"("tool_choice":{"type":"any"},"stop_sequences":["x"],"metadata":{"user_id":"u"},"temperature":0,)"
      R"("thinking":{"type":"adaptive","display":"summarized"}})";
  UnifiedRequest au = from_anthropic(messages(msg_body));
  // `thinking` is a modelled member and comes right after `max_tokens`; the extras follow in key
  // order. `temperature` stays the integer 0.
  EXPECT_EQ(
      to_anthropic(std::move(au)).to_json(),
      R"({"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}],)"
      R"("messages":[{"role":"user","content":"q"}],"stream":false,"max_tokens":100,)"
      R"("thinking":{"type":"adaptive","display":"summarized"},"metadata":{"user_id":"u"},"stop_sequences":["x"],)"
      R"("temperature":0,"tool_choice":{"type":"any"},"tools":[{"input_schema":{},"name":"t"}]})");
}

TEST(UnifiedRoundTrip, ThroughTheChatFormWithTheCarriedPart) {
  // A trip through the chat form keeps messages and system text; the token
  // limit and the wire part are the caller's to carry over.
  UnifiedRequest view = from_anthropic(messages(
      R"({"model":"m","system":"sys","messages":[{"role":"user","content":"q","x":1}],"max_tokens":8,"tools":[]})"));
  // `to_openai` consumes its argument, and `view` is still needed for the comparisons.
  UnifiedRequest copy = view;
  UnifiedRequest back = from_openai(to_openai(std::move(copy)));
  EXPECT_EQ(back.system.text(), "sys");
  EXPECT_EQ(back.messages, view.messages);
  // Both assignments are needed before the full comparison: the chat form leaves `max_tokens`
  // unset, where `view` has 8, and it drops Anthropic request members such as `tools`, which come
  // back with `wire`.
  back.max_tokens = view.max_tokens;
  back.wire = view.wire;
  EXPECT_EQ(back, view);
  EXPECT_EQ(
      to_anthropic(std::move(back)).to_json(),
      R"({"model":"m","system":"sys","messages":[{"role":"user","content":"q","x":1}],"stream":false,"max_tokens":8,"tools":[]})");
}

TEST(UnifiedMessageList, WriterForm) {
  std::vector<UnifiedMessage> ms;
  ms.push_back(UnifiedMessage{"user", "hi\u0001", std::nullopt, std::nullopt, std::nullopt, {}});
  // Content is written even when null, unlike the optional members left unset in the message
  // above. The keys of the tool call come out sorted, `a` before `b`.
  ms.push_back(UnifiedMessage{"assistant", nullptr, "bob", json::Value::parse(R"([{"b":1,"a":2}])"), "t", {}});
  std::string out;
  json::ObjectWriter obj(out);
  // The list writer works alongside other members and can be called more than once on one object;
  // an empty list is written as `[]` instead of being skipped.
  obj.member("system", "S");
  write_messages(obj, "window", ms);
  write_messages(obj, "none", {});
  obj.close();
  EXPECT_EQ(
      out,
      R"({"system":"S","window":[{"role":"user","content":"hi\u0001"},)"
      R"({"role":"assistant","content":null,"name":"bob","tool_calls":[{"a":2,"b":1}],"tool_call_id":"t"}],"none":[]})");
}

}  // namespace
}  // namespace zentu::models::unified
