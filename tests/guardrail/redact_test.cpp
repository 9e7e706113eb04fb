#include "guardrail/redact.hpp"
#include "guardrail/redact_request.hpp"
#include "guardrail/restore.hpp"
#include "models/anthropic.hpp"
#include "models/unified.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentu::guardrail {
namespace {

using redaction_map::RedactionMap;
using redactor::redact_text;

std::string secret_of(const RedactionMap& map, const std::string& placeholder) {
  RedactionMap::ReadView view(map);
  const std::string* s = view.find(placeholder);
  return s ? *s : std::string("<none>");
}

TEST(RedactionMap, NumbersNewSecretsInOrderAndReusesKnownOnes) {
  RedactionMap map;
  EXPECT_EQ(map.len(), 0u);
  EXPECT_EQ(map.placeholder_for("a"), "[REDACTED_SECRET_1]");
  EXPECT_EQ(map.placeholder_for("b"), "[REDACTED_SECRET_2]");
  EXPECT_EQ(map.placeholder_for("a"), "[REDACTED_SECRET_1]");
  EXPECT_EQ(map.len(), 2u);
  RedactionMap other;  // maps number independently
  EXPECT_EQ(other.placeholder_for("b"), "[REDACTED_SECRET_1]");
}

struct TextCase {
  const char* label;
  std::string text;
  std::string expected;
  std::vector<std::pair<std::string, std::string>> pairs;  // placeholder -> secret
};

TEST(RedactText, Table) {
  const std::string key20 = std::string(20, 'a');
  const std::vector<TextCase> cases = {
      {"nothing to redact", "plain words, a [link] and x=1", "plain words, a [link] and x=1", {}},
      {"same password twice is one pair",
       "password: abcdefgh and password: abcdefgh",
       "[REDACTED_SECRET_1] and [REDACTED_SECRET_1]",
       {{"[REDACTED_SECRET_1]", "password: abcdefgh"}}},
      {"earlier pattern numbers first",
       "redis://cache:6379 postgres://u:p@db/x",
       "[REDACTED_SECRET_2] [REDACTED_SECRET_1]",
       {{"[REDACTED_SECRET_1]", "postgres://u:p@db/x"}, {"[REDACTED_SECRET_2]", "redis://cache:6379"}}},
      {"token value of 7 stays", "token=abcdefg", "token=abcdefg", {}},
      {"token value of 8 goes", "token=abcdefgh", "[REDACTED_SECRET_1]", {{"[REDACTED_SECRET_1]", "token=abcdefgh"}}},
      {"password value of 3 stays", "pwd=abc", "pwd=abc", {}},
      {"password value of 4 goes, quotes included",
       "pwd = 'abcd' next",
       "[REDACTED_SECRET_1] next",
       {{"[REDACTED_SECRET_1]", "pwd = 'abcd'"}}},
      {"keywords are case-insensitive",
       "Api-Key: 12345678",
       "[REDACTED_SECRET_1]",
       {{"[REDACTED_SECRET_1]", "Api-Key: 12345678"}}},
      {"repetition counts characters, not bytes",
       "pwd=ééé | PASSWD=éééé",
       "pwd=ééé | [REDACTED_SECRET_1]",
       {{"[REDACTED_SECRET_1]", "PASSWD=éééé"}}},
      {"Unicode white space separates and ends values",
       "passwd:\xC2\xA0"
       "abcd\xE2\x80\x83rest",
       "[REDACTED_SECRET_1]\xE2\x80\x83rest",
       {{"[REDACTED_SECRET_1]",
         "passwd:\xC2\xA0"
         "abcd"}}},
      {"aws key id",
       "id=AKIAIOSFODNN7EXAMPLE.",
       "id=[REDACTED_SECRET_1].",
       {{"[REDACTED_SECRET_1]", "AKIAIOSFODNN7EXAMPLE"}}},
      {"password holding an aws key nests",
       "pwd: AKIAIOSFODNN7EXAMPLE",
       "[REDACTED_SECRET_2]",
       {{"[REDACTED_SECRET_1]", "AKIAIOSFODNN7EXAMPLE"}, {"[REDACTED_SECRET_2]", "pwd: [REDACTED_SECRET_1]"}}},
      {"connection urls",
       "mysql://r@h/d mongodb+srv://c.x/y",
       "[REDACTED_SECRET_1] [REDACTED_SECRET_2]",
       {{"[REDACTED_SECRET_1]", "mysql://r@h/d"}, {"[REDACTED_SECRET_2]", "mongodb+srv://c.x/y"}}},
      {"e-mail",
       "mail dev.ops+x@example.co.uk now",
       "mail [REDACTED_SECRET_1] now",
       {{"[REDACTED_SECRET_1]", "dev.ops+x@example.co.uk"}}},
      {"openai pattern takes an anthropic key whole",
       "k sk-ant-" + key20,
       "k [REDACTED_SECRET_1]",
       {{"[REDACTED_SECRET_1]", "sk-ant-" + key20}}},
  };
  for (const auto& c : cases) {
    RedactionMap map;
    EXPECT_EQ(redact_text(c.text, map), c.expected) << c.label;
    EXPECT_EQ(map.len(), c.pairs.size()) << c.label;
    for (const auto& [placeholder, secret] : c.pairs) EXPECT_EQ(secret_of(map, placeholder), secret) << c.label;
  }
}

TEST(RedactText, TenthPlaceholderDoesNotContainTheFirst) {
  RedactionMap map;
  std::string text;
  for (int i = 0; i < 10; ++i) text += "u" + std::to_string(i) + "@example.com ";
  std::string out = redact_text(text, map);
  EXPECT_NE(out.find("[REDACTED_SECRET_10]"), std::string::npos);
  EXPECT_EQ(redaction_map::restore_text_counted(map, out).text, text);
  EXPECT_EQ(redaction_map::restore_text_counted(map, out).count, 10u);
}

TEST(RedactInPlace, LeavesTextUntouchedWhenNothingMatches) {
  RedactionMap map;
  std::string text(4096, 'x');
  const char* before = text.data();
  EXPECT_FALSE(redactor::redact_in_place(text, map));
  EXPECT_EQ(text.data(), before);
  EXPECT_EQ(map.len(), 0u);
}

TEST(RedactContentParts, ByKindOfContent) {
  const std::string mail = "a@example.com";
  const std::string ph = "[REDACTED_SECRET_1]";
  struct Case {
    const char* label;
    json::Value content;
    json::Value expected;
  };
  const std::vector<Case> cases = {
      {"string", json::Value("to " + mail), json::Value("to " + ph)},
      {"null", json::Value(nullptr), json::Value(nullptr)},
      {"number becomes text", json::Value(42), json::Value("42")},
      {"object becomes its JSON text", json::Value::parse(R"({"b":"a@example.com","a":1})"),
       json::Value(R"({"a":1,"b":")" + ph + R"("})")},
      {"every part's strings, each by itself; types and ids stay",
       json::Value::parse(R"([{"type":"text","text":"x a@example.com"},
                              {"type":"image_url","image_url":{"url":"a@example.com"}},
                              {"type":"input_text","text":"a@example.com","id":"a@example.com"},
                              {"type":"text","text":"y"},
                              "a@example.com"])"),
       json::Value::parse(R"([{"type":"text","text":"x [REDACTED_SECRET_1]"},
                              {"type":"image_url","image_url":{"url":"[REDACTED_SECRET_1]"}},
                              {"type":"input_text","text":"[REDACTED_SECRET_1]","id":"a@example.com"},
                              {"type":"text","text":"y"},
                              "[REDACTED_SECRET_1]"])")},
      {"tool_use input strings at any depth", json::Value::parse(R"([{"type":"tool_use","id":"t1","name":"bash",
                               "input":{"cmd":"mail a@example.com","n":3,"env":["x","a@example.com"]}}])"),
       json::Value::parse(R"([{"type":"tool_use","id":"t1","name":"bash",
                               "input":{"cmd":"mail [REDACTED_SECRET_1]","n":3,"env":["x","[REDACTED_SECRET_1]"]}}])")},
      {"tool_result with string content",
       json::Value::parse(R"([{"type":"tool_result","tool_use_id":"t1","content":"owner: a@example.com"}])"),
       json::Value::parse(R"([{"type":"tool_result","tool_use_id":"t1","content":"owner: [REDACTED_SECRET_1]"}])")},
      {"tool_result with parts", json::Value::parse(R"([{"type":"tool_result","tool_use_id":"t1","content":[
                               {"type":"text","text":"a@example.com"},
                               {"type":"image","source":{"data":"a@example.com"}}]}])"),
       json::Value::parse(R"([{"type":"tool_result","tool_use_id":"t1","content":[
                               {"type":"text","text":"[REDACTED_SECRET_1]"},
                               {"type":"image","source":{"data":"[REDACTED_SECRET_1]"}}]}])")},
      {"thinking blocks stay as signed",
       json::Value::parse(R"([{"type":"thinking","thinking":"a@example.com","signature":"s"}])"),
       json::Value::parse(R"([{"type":"thinking","thinking":"a@example.com","signature":"s"}])")},
  };
  for (const auto& c : cases) {
    RedactionMap map;
    EXPECT_EQ(redactor::redact_content_parts(c.content, map), c.expected) << c.label;
  }
}

TEST(RedactToolCalls, RedactsDecodedArgumentsAndKeepsUntouchedOnesByteForByte) {
  RedactionMap map;
  json::Value calls = json::Value::parse(R"([
    {"id":"c1","type":"function","function":{"name":"run","arguments":"{\"cmd\": \"psql postgres://u:p@db/x\"}"}},
    {"id":"c2","type":"function","function":{"name":"ls","arguments":"{\"path\": \"/tmp\"}"}},
    {"id":"c3","type":"function","function":{"name":"raw","arguments":"not json token=abcdefgh"}}])");
  EXPECT_TRUE(redactor::redact_tool_calls_in_place(calls, map));
  // The JSON arguments stay valid JSON: the URL pattern could not eat the
  // closing quote and brace.
  EXPECT_EQ(calls[0]["function"]["arguments"], R"({"cmd":"psql [REDACTED_SECRET_1]"})");
  EXPECT_EQ(calls[1]["function"]["arguments"], R"({"path": "/tmp"})");
  EXPECT_EQ(calls[2]["function"]["arguments"], "not json [REDACTED_SECRET_2]");
  EXPECT_EQ(secret_of(map, "[REDACTED_SECRET_1]"), "postgres://u:p@db/x");
}

models::openai::ChatMessage msg(std::string role, json::Value content) {
  models::openai::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(RedactChatRequest, OpenAiMessageShapes) {
  models::openai::ChatCompletionRequest req;
  req.model = "gpt";
  req.stream = true;
  req.max_completion_tokens = 77;
  req.messages.push_back(msg("system", "contact ops@example.com"));
  req.messages.push_back(msg(
      "user",
      json::Value::parse(
          R"([{"type":"text","text":"key sk-abcdefghijklmnopqrstuv"},{"type":"image_url","image_url":{"url":"u"}}])")));
  auto assistant = msg("assistant", nullptr);
  assistant.tool_calls = json::Value::parse(
      R"([{"id":"c1","type":"function","function":{"name":"cat","arguments":"{\"path\":\"/a\",\"who\":\"ops@example.com\"}"}}])");
  assistant.name = "ops@example.com";  // names are not redacted
  req.messages.push_back(assistant);
  auto tool = msg("tool", "DB=postgres://u:pw@h/db");
  tool.tool_call_id = "c1";
  req.messages.push_back(tool);
  req.messages.push_back(msg("user", "again ops@example.com"));

  auto [out, map] = redactor::redact_chat_request(std::move(req));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->len(), 3u);
  EXPECT_EQ(out.model, "gpt");
  EXPECT_TRUE(out.stream);
  EXPECT_EQ(out.max_completion_tokens, 77u);
  EXPECT_EQ(out.messages[0].content, "contact [REDACTED_SECRET_1]");
  EXPECT_EQ(out.messages[1].content[0]["text"], "key [REDACTED_SECRET_2]");
  EXPECT_EQ(out.messages[1].content[1]["image_url"]["url"], "u");
  EXPECT_TRUE(out.messages[2].content.is_null());
  EXPECT_EQ((*out.messages[2].tool_calls)[0]["function"]["arguments"], R"({"path":"/a","who":"[REDACTED_SECRET_1]"})");
  EXPECT_EQ(out.messages[2].name, "ops@example.com");
  EXPECT_EQ(out.messages[3].content, "DB=[REDACTED_SECRET_3]");
  EXPECT_EQ(out.messages[3].tool_call_id, "c1");
  EXPECT_EQ(out.messages[4].content, "again [REDACTED_SECRET_1]");
}

TEST(RedactChatRequest, NoMatchGivesAnEmptyMapAndTheSameRequest) {
  models::openai::ChatCompletionRequest req;
  req.model = "m";
  req.messages.push_back(msg("user", "hello"));
  req.messages.push_back(msg("assistant", nullptr));
  auto copy = req;
  auto [out, map] = redactor::redact_chat_request(std::move(req));
  EXPECT_EQ(map->len(), 0u);
  EXPECT_EQ(out, copy);
}

// The handlers redact the unified view of either wire form in place.
TEST(RedactUnifiedRequest, AnthropicMessageShapes) {
  auto body = json::Value::parse(R"({
    "model": "claude", "max_tokens": 100, "stream": true,
    "system": [{"type":"text","text":"owner ops@example.com"}],
    "messages": [
      {"role":"user","content":"read the env file"},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"ops@example.com","signature":"sig"},
        {"type":"text","text":"reading"},
        {"type":"tool_use","id":"tu1","name":"read","input":{"path":".env"}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"tu1","content":"REDIS=redis://:pw@cache:6379\nAWS=AKIAIOSFODNN7EXAMPLE"},
        {"type":"text","text":"and mail ops@example.com"}]},
      {"role":"assistant","content":[
        {"type":"tool_use","id":"tu2","name":"run","input":{"argv":["curl","-H","token: abcdefghijkl"]}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"tu2","content":[{"type":"text","text":"pwd=hunter22"}]}]}
    ]})");
  auto parsed = models::anthropic::MessagesRequest::from_value(body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  auto view = models::unified::from_anthropic(std::move(*parsed));
  auto map = redactor::redact_unified_request(view);
  auto out = models::unified::to_anthropic(std::move(view));

  EXPECT_EQ(out.system, json::Value::parse(R"([{"type":"text","text":"owner [REDACTED_SECRET_1]"}])"));
  EXPECT_EQ(out.max_tokens, 100u);
  const auto& m = out.messages;
  EXPECT_EQ(m[0].content, "read the env file");
  EXPECT_EQ(m[1].content[0]["thinking"], "ops@example.com");
  EXPECT_EQ(m[1].content[2]["input"]["path"], ".env");
  EXPECT_EQ(m[2].content[0]["content"], "REDIS=[REDACTED_SECRET_3]\nAWS=[REDACTED_SECRET_2]");
  EXPECT_EQ(m[2].content[1]["text"], "and mail [REDACTED_SECRET_1]");
  EXPECT_EQ(m[3].content[0]["input"]["argv"][2], "[REDACTED_SECRET_4]");
  EXPECT_EQ(m[4].content[0]["content"][0]["text"], "[REDACTED_SECRET_5]");
  EXPECT_EQ(map->len(), 5u);
  EXPECT_EQ(secret_of(*map, "[REDACTED_SECRET_4]"), "token: abcdefghijkl");
  EXPECT_EQ(secret_of(*map, "[REDACTED_SECRET_5]"), "pwd=hunter22");
}

// Every string that goes upstream is redacted, in the members the proxy
// forwards as they are too; names, ids, types and the model stay.
TEST(RedactUnifiedRequest, ForwardedMembersOfBothForms) {
  const std::string mail = "ops@example.com";
  const std::string key = "sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  struct Case {
    const char* label;
    bool anthropic;
    std::string body;
    std::vector<std::string> kept;  // texts that must still be there
  } cases[] = {
      {"chat: prediction, tool description, user, metadata, legacy call, input_text",
       false,
       R"({"model":"gpt-4o","user":")" + mail + R"(","metadata":{"note":")" + key +
           R"("},)"
           R"("prediction":{"type":"content","content":"const KEY = ')" +
           key +
           R"(';"},)"
           R"("tools":[{"type":"function","function":{"name":"read_file","description":"mail )" +
           mail + R"(","parameters":{"type":"object","properties":{"path":{"type":"string","description":")" + key +
           R"("}}}}}],)"
           R"("messages":[{"role":"user","content":[{"type":"input_text","text":"hi )" +
           mail +
           R"("}]},)"
           R"({"role":"assistant","content":null,"function_call":{"name":"read_file","arguments":"{\"to\":\")" +
           mail + R"(\"}"}},{"role":"user","content":"go"}]})",
       {"read_file", R"("type":"content")", R"("path":{)", "gpt-4o"}},
      {"messages: tools, metadata, system blocks, tool ids",
       true,
       R"({"model":"claude-sonnet-4","max_tokens":10,"metadata":{"user_id":")" + mail +
           R"("},)"
           R"("system":[{"type":"text","text":"key )" +
           key +
           R"(","cache_control":{"type":"ephemeral"}}],)"
           R"("tools":[{"name":"bash","description":"as )" +
           mail +
           R"(","input_schema":{"type":"object"}}],)"
           R"("thinking":{"type":"adaptive"},)"
           R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"bash","input":{"c":")" +
           key +
           R"("}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ok"}]}]})",
       {"toolu_1", R"("name":"bash")", R"("cache_control":{"type":"ephemeral"})", "adaptive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto value = json::Value::parse(c.body);
    models::unified::UnifiedRequest view;
    std::string out;
    if (c.anthropic) {
      auto req = models::anthropic::MessagesRequest::from_value(value);
      ASSERT_TRUE(req.has_value()) << req.error().to_string();
      view = models::unified::from_anthropic(std::move(*req));
    } else {
      auto req = models::openai::ChatCompletionRequest::from_value(value);
      ASSERT_TRUE(req.has_value()) << req.error().to_string();
      view = models::unified::from_openai(std::move(*req));
    }
    auto map = redactor::redact_unified_request(view);
    out = c.anthropic ? models::unified::to_anthropic(std::move(view)).to_json()
                      : models::unified::to_openai(std::move(view)).to_json();
    EXPECT_EQ(out.find(mail), std::string::npos) << out;
    EXPECT_EQ(out.find(key), std::string::npos) << out;
    EXPECT_EQ(map->len(), 2u) << out;
    for (const auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " in " << out;
    // Arguments stay JSON text.
    if (!c.anthropic) {
      auto sent = json::Value::parse(out);
      auto args = json::parse(sent["messages"][1]["function_call"]["arguments"].get<std::string>());
      ASSERT_TRUE(args.has_value());
      EXPECT_EQ((*args)["to"], "[REDACTED_SECRET_1]");  // the same secret, one placeholder
    }
  }
}

}  // namespace
}  // namespace zentu::guardrail
