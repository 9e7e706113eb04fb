#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guardrail/loop_detector.hpp"
#include "json/json.hpp"

using zentu::guardrail::loop_detector::detect_tool_call_loops;
using zentu::guardrail::loop_detector::LoopHit;
using zentu::models::unified::UnifiedMessage;
using Json = zentu::json::Value;

namespace {

Json call(const std::string& name, Json args) {
  Json fn = {{"name", name}};
  if (!args.is_discarded()) fn["arguments"] = std::move(args);
  return Json{{"id", "c"}, {"type", "function"}, {"function", fn}};
}

UnifiedMessage with_calls(std::string role, std::vector<Json> calls) {
  UnifiedMessage m;
  m.role = std::move(role);
  m.content = nullptr;
  m.tool_calls = Json(calls);
  return m;
}

TEST(LoopDetector, Table) {
  const Json a = R"({"path":"a"})";
  const Json a_spaced = R"({"path": "a"})";
  auto A = [&] { return call("read_file", a); };
  auto B = [&] { return call("write_file", a); };
  struct Case {
    const char* name;
    std::vector<UnifiedMessage> messages;
    std::uint32_t threshold;
    std::optional<LoopHit> want;
  };
  const std::vector<Case> cases = {
      {"three messages",
       {with_calls("assistant", {A()}), with_calls("assistant", {A()}), with_calls("assistant", {A()})},
       3,
       LoopHit{"read_file", 3}},
      {"space in the third argument string",
       {with_calls("assistant", {A()}), with_calls("assistant", {A()}),
        with_calls("assistant", {call("read_file", a_spaced)})},
       3,
       std::nullopt},
      {"one message with three calls", {with_calls("assistant", {A(), A(), A()})}, 3, LoopHit{"read_file", 3}},
      {"calls in user and tool messages do not count",
       {with_calls("user", {A()}), with_calls("tool", {A()}), with_calls("assistant", {A(), A()})},
       3,
       std::nullopt},
      {"A B A B A reports A", {with_calls("assistant", {A(), B(), A(), B(), A(), B()})}, 3, LoopHit{"read_file", 3}},
      {"B reaches first", {with_calls("assistant", {A(), B(), B(), A(), B(), A()})}, 3, LoopHit{"write_file", 3}},
      {"threshold 0", {with_calls("assistant", {A(), A(), A()})}, 0, std::nullopt},
      {"threshold 1",
       {with_calls("user", {B()}), with_calls("assistant", {}), with_calls("assistant", {A(), B()})},
       1,
       LoopHit{"read_file", 1}},
      {"object arguments equal their compact text",
       {with_calls("assistant", {call("f", Json{{"path", "a"}}), call("f", R"({"path":"a"})")})},
       2,
       LoopHit{"f", 2}},
      {"absent arguments equal the empty string",
       {with_calls("assistant", {call("f", Json(Json::value_t::discarded)), call("f", "")})},
       2,
       LoopHit{"f", 2}},
      {"same arguments, different names", {with_calls("assistant", {call("f", a), call("g", a)})}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_tool_call_loops(c.messages, c.threshold), c.want) << c.name;
  }
}

TEST(LoopDetector, MalformedCallsAreSkipped) {
  UnifiedMessage not_array;
  not_array.role = "assistant";
  not_array.tool_calls = Json{{"function", {{"name", "f"}}}};
  Json no_name = {{"function", {{"arguments", "x"}}}};
  Json numeric_name = {{"function", {{"name", 5}, {"arguments", "x"}}}};
  Json function_string = {{"function", "f"}};
  std::vector<UnifiedMessage> msgs = {not_array, not_array,
                                      with_calls("assistant", {no_name, no_name, numeric_name, numeric_name,
                                                               function_string, Json(3)})};
  EXPECT_EQ(detect_tool_call_loops(msgs, 2), std::nullopt);
  UnifiedMessage no_calls;
  no_calls.role = "assistant";
  EXPECT_EQ(detect_tool_call_loops({no_calls}, 1), std::nullopt);
}

}  // namespace
