/*
 * Pins the order in which `optimizer::enforce_cache_matrix` leaves the messages of a chat request,
 * which it changes in place. System messages go to the front, user messages of static text, such
 * as complete file elements or long code fences, follow sorted by text, and the rest keep their
 * order. In these cases the last message stays last even if it looks static.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimizer/cache_matrix.hpp"

using namespace zentu;
using json::Value;
using models::openai::ChatCompletionRequest;
using models::openai::ChatMessage;

namespace {

ChatMessage m(std::string role, Value content) {
  ChatMessage c;
  c.role = std::move(role);
  c.content = std::move(content);
  return c;
}

// Flattens each message to `role:text`, so one vector comparison checks both the order and the
// content.
std::vector<std::string> order(const ChatCompletionRequest& r) {
  std::vector<std::string> out;
  for (const auto& x : r.messages) out.push_back(x.role + ":" + optimizer::value_text(x.content));
  return out;
}

ChatCompletionRequest req(std::vector<ChatMessage> msgs) {
  ChatCompletionRequest r;
  r.model = "m";
  r.messages = std::move(msgs);
  return r;
}

}  // namespace

TEST(CacheMatrix, Reordering) {
  const std::string fileA = "<file path=a>A</file>";
  const std::string fileB = "<file path=b>B</file>";
  // The two fences sit on either side of the length limit: 3 backticks and 497 characters make 500
  // bytes and stay put, one more makes 501 and is moved ahead of the assistant turn.
  const std::string fence500 = "```" + std::string(497, 'x');
  const std::string fence501 = "```" + std::string(498, 'x');
  // Without its leading blanks this text has 499 bytes, below the limit, so its move shows that
  // they count towards the length and may precede the fence.
  const std::string blanks_fence = "\n  ```" + std::string(496, 'y');  // 501 bytes with the blanks
  struct Case {
    std::vector<ChatMessage> in;
    std::vector<std::string> out;
  } cases[] = {
      {{}, {}},
      {{m("user", "only")}, {"user:only"}},
      {{m("user", "hi"), m("assistant", "hello"), m("user", "go on")}, {"user:hi", "assistant:hello", "user:go on"}},
      {{m("user", fileA), m("system", "rules"), m("user", "fix it")}, {"system:rules", "user:" + fileA, "user:fix it"}},
      {{m("user", fileB), m("user", fileA), m("user", "q")}, {"user:" + fileA, "user:" + fileB, "user:q"}},
      {{m("user", fence500), m("assistant", "a"), m("user", "q")}, {"user:" + fence500, "assistant:a", "user:q"}},
      {{m("assistant", "a"), m("user", fence501), m("user", "q")}, {"user:" + fence501, "assistant:a", "user:q"}},
      {{m("assistant", "a"), m("user", blanks_fence), m("user", "q")},
       {"user:" + blanks_fence, "assistant:a", "user:q"}},
      {{m("assistant", "a"), m("user", "<file only"), m("user", "q")}, {"assistant:a", "user:<file only", "user:q"}},
      {{m("assistant", "a"), m("user", fileA)}, {"assistant:a", "user:" + fileA}},
      {{m("user", fileB), m("user", "x"), m("user", fileA)}, {"user:" + fileB, "user:x", "user:" + fileA}},
      {{m("system", "s"), m("user", "q"), m("assistant", "done")}, {"system:s", "user:q", "assistant:done"}},
      {{m("user", "q"), m("System", "not system")}, {"user:q", "System:not system"}},
      {{m("user", "q"), m("user", Value::array({Value{{"type", "text"}, {"text", fileA}}})), m("user", "z")},
       {"user:" + optimizer::value_text(Value::array({Value{{"type", "text"}, {"text", fileA}}})), "user:q", "user:z"}},
  };
  for (auto& c : cases) {
    auto r = req(c.in);
    optimizer::enforce_cache_matrix(r);
    EXPECT_EQ(order(r), c.out);
  }
}

TEST(CacheMatrix, EqualStaticTextsKeepArrivalOrder) {
  const std::string f = "<file>same</file>";
  auto a = m("user", f);
  // The texts are equal, so only the names show which message came first; an unstable sort could
  // swap them.
  a.name = "first";
  auto b = m("user", f);
  b.name = "second";
  auto r = req({m("assistant", "x"), a, b, m("user", "q")});
  optimizer::enforce_cache_matrix(r);
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].name, "first");
  EXPECT_EQ(r.messages[1].name, "second");
}

TEST(CacheMatrix, ToolExchangesStayValid) {
  // A tool result holding a file must stay right after the call it answers.
  auto call = m("assistant", nullptr);
  call.tool_calls = Value::parse(R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}])");
  // The same kind of text is moved when a user sends it; the role `tool` keeps it in place here.
  auto result = m("tool", "<file path=x>contents</file>");
  result.tool_call_id = "c1";
  auto r =
      req({m("system", "s"), m("user", "read x"), call, result, m("user", "<file path=a>A</file>"), m("user", "now?")});
  optimizer::enforce_cache_matrix(r);
  std::vector<std::string> roles;
  for (const auto& x : r.messages) roles.push_back(x.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "user", "assistant", "tool", "user"}));
  // The user's file moves from behind the tool result to ahead of `read x`, without parting the
  // call from its result.
  EXPECT_EQ(r.messages[1].content, "<file path=a>A</file>");
  EXPECT_EQ(r.messages[3].tool_calls, call.tool_calls);
  EXPECT_EQ(r.messages[4].tool_call_id, "c1");
  EXPECT_EQ(r.messages[5].content, "now?");
}
