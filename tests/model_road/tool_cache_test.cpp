// The tool-result cache stage of the model roads: the calls and results a
// request carries, in either wire form.

#include <gtest/gtest.h>

#include "cache/tool.hpp"
#include "model_road/stages.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "models/unified.hpp"

namespace {

using namespace zentu;
using cache::tool::ToolCache;

std::vector<models::unified::UnifiedMessage> chat_messages(const std::string& messages) {
  auto r = models::openai::ChatCompletionRequest::from_text(R"({"model":"m","messages":)" + messages + "}");
  EXPECT_TRUE(r.has_value()) << messages;
  return models::unified::from_openai(std::move(*r)).messages;
}

std::vector<models::unified::UnifiedMessage> anthropic_messages(const std::string& messages) {
  auto r = models::anthropic::MessagesRequest::from_text(R"({"model":"m","max_tokens":1,"messages":)" + messages + "}");
  EXPECT_TRUE(r.has_value()) << messages;
  return models::unified::from_anthropic(std::move(*r)).messages;
}

ToolCache make_cache() {
  const auto minute = util::Duration::from_secs(60);
  return ToolCache(true, {minute, minute, minute, minute});
}

struct Expect {
  std::string name, args, result;
};

TEST(PopulateToolCache, CallsAndResultsOfBothWireForms) {
  struct Case {
    const char* label;
    std::vector<models::unified::UnifiedMessage> messages;
    std::uint64_t count;
    std::vector<Expect> stored;
  } cases[] = {
      {"chat form",
       chat_messages(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
                     R"("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
                     R"({"role":"tool","tool_call_id":"c1","content":"alpha"},)"
                     R"({"role":"tool","tool_call_id":"zz","content":"orphan"},)"
                     R"({"role":"tool","tool_call_id":"c1","content":""}])"),
       2,
       {{"read_file", R"({"path":"a.txt"})", "alpha"}, {"unknown_tool", "zz", "orphan"}}},
      {"messages form: tool_use and tool_result blocks",
       anthropic_messages(
           R"([{"role":"assistant","content":[{"type":"text","text":"reading"},)"
           R"({"type":"tool_use","id":"tu1","name":"Read","input":{"file_path":"b.txt","limit":5}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":"beta"},)"
           R"({"type":"tool_result","tool_use_id":"tu9","content":[{"type":"text","text":"g"},)"
           R"({"type":"image","source":{}},{"type":"text","text":"amma"}]},)"
           R"({"type":"tool_result","tool_use_id":"tu1","content":[]},{"type":"text","text":"go on"}]}])"),
       2,
       {{"Read", R"({"file_path":"b.txt","limit":5})", "beta"}, {"unknown_tool", "tu9", "gamma"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolCache cache = make_cache();
    EXPECT_EQ(model_road::populate_tool_cache(c.messages, cache, "t:s"), c.count);
    EXPECT_EQ(cache.size(), c.stored.size());
    for (const auto& e : c.stored) {
      auto got = cache.peek(ToolCache::cache_key("t:s", e.name, e.args));
      ASSERT_TRUE(got) << e.name << " " << e.args;
      EXPECT_EQ(got->entry.result, e.result);
    }
  }
}

// A writing tool's call invalidates what reading tools returned for its
// path, in either form, and records nothing itself.
TEST(PopulateToolCache, WritingToolsInvalidateByPath) {
  const std::vector<models::unified::UnifiedMessage> forms[] = {
      chat_messages(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"w","type":"function",)"
                    R"("function":{"name":"write_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
                    R"({"role":"tool","tool_call_id":"w","content":"written"}])"),
      anthropic_messages(
          R"([{"role":"assistant","content":[{"type":"tool_use","id":"w","name":"write_file",)"
          R"("input":{"path":"a.txt","content":"x"}}]},)"
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"w","content":"written"}]}])"),
  };
  for (const auto& messages : forms) {
    ToolCache cache = make_cache();
    ASSERT_TRUE(cache.put_with_hints("t:s", "read_file", R"({"path":"a.txt"})", "old", std::nullopt));
    ASSERT_TRUE(cache.put_with_hints("t:s", "read_file", R"({"path":"b.txt"})", "other", std::nullopt));
    EXPECT_EQ(model_road::populate_tool_cache(messages, cache, "t:s"), 0u);
    EXPECT_FALSE(cache.peek(ToolCache::cache_key("t:s", "read_file", R"({"path":"a.txt"})")));
    EXPECT_TRUE(cache.peek(ToolCache::cache_key("t:s", "read_file", R"({"path":"b.txt"})")));
  }
}

}  // namespace
