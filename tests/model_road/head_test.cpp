// The head of the model road: bridge token, parsing, the chat form's
// message order, the request plugins, the scope and prompt text, and the
// model router with the working view.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "road_fixture.hpp"
#include "support/headers.hpp"

namespace {

using namespace zentu;
using zentu::test::headers;
using namespace zentu::model_road;
using model_road::testing::chat_body;
using model_road::testing::header;
using model_road::testing::messages_body;
using model_road::testing::RoadFixture;

TEST(BridgeTokenStage, AdmitsOrRefusesBeforeTheClockStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    http::Headers headers;
    int status;  // 0: admitted
  };
  const Case cases[] = {
      {"no token configured", std::nullopt, headers({}), 0},
      {"blank token configured", "  ", headers({}), 0},
      {"token presented", "tok", headers({{"authorization", "Bearer tok"}}), 0},
      {"token missing", "tok", headers({}), 401},
      {"wrong token", "tok", headers({{"x-zentu-bridge-token", "other"}}), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    f.upstream().bridge_token = c.token;
    f.clock().advance(std::chrono::seconds(5));
    ModelCall call = f.call(kChatRoute, chat_body("hi"), c.headers);
    Verdict v = check_bridge_token(call);
    if (c.status == 0) {
      EXPECT_FALSE(v.response.has_value());
      EXPECT_EQ(call.start, f.clock().now());
    } else {
      ASSERT_TRUE(v.response.has_value());
      EXPECT_EQ(v.response->status, c.status);
      EXPECT_EQ(header(*v.response, "content-type"), "application/problem+json");
      EXPECT_EQ(call.start, Instant{});
    }
    EXPECT_TRUE(f.events().empty());
  }
}

TEST(ParseStage, ReadsTheRoutesFormOrRefusesAndCountsTheParseError) {
  struct Case {
    const char* name;
    Route route;
    std::string body;
    bool parsed;
  };
  const Case cases[] = {
      {"chat request", kChatRoute, chat_body("hi"), true},
      {"messages request", kMessagesRoute, messages_body("hi"), true},
      {"not JSON", kChatRoute, "{", false},
      {"JSON array", kMessagesRoute, "[]", false},
      {"no messages", kChatRoute, R"({"model":"m"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    ModelCall call = f.call(c.route, c.body);
    Verdict v = parse_body(call);
    const double errors = f.metrics().errors_total->with_label_values({c.route.provider, "parse"}).get();
    if (c.parsed) {
      EXPECT_FALSE(v.response.has_value());
      EXPECT_EQ(call.wire.index(), c.route.openai() ? 1u : 2u);
      EXPECT_EQ(errors, 0);
      continue;
    }
    ASSERT_TRUE(v.response.has_value());
    EXPECT_EQ(v.response->status, 400);
    auto problem = json::parse(v.response->body);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ((*problem)["title"], "Invalid Request");
    EXPECT_EQ((*problem)["detail"].get<std::string>().rfind("invalid json: ", 0), 0u);
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(call.wire));
  }
}

TEST(CacheMatrixStage, ReordersTheChatFormOnly) {
  RoadFixture f;
  const std::string messages =
      R"([{"role":"user","content":"<file path=b>B</file>"},{"role":"user","content":"<file path=a>A</file>"},)"
      R"({"role":"user","content":"q"}])";
  ModelCall chat = f.call(kChatRoute, R"({"model":"m","messages":)" + messages + "}");
  ASSERT_FALSE(parse_body(chat).response);
  EXPECT_FALSE(reorder_chat_messages(chat).response);
  const auto& reordered = std::get<models::openai::ChatCompletionRequest>(chat.wire).messages;
  ASSERT_EQ(reordered.size(), 3u);
  EXPECT_EQ(reordered[0].content, "<file path=a>A</file>");
  EXPECT_EQ(reordered[1].content, "<file path=b>B</file>");

  ModelCall anthropic = f.call(kMessagesRoute, R"({"model":"m","max_tokens":1,"messages":)" + messages + "}");
  ASSERT_FALSE(parse_body(anthropic).response);
  EXPECT_FALSE(reorder_chat_messages(anthropic).response);
  EXPECT_EQ(std::get<models::anthropic::MessagesRequest>(anthropic.wire).messages[0].content, "<file path=b>B</file>");
}

// ---- request plugins --------------------------------------------------------

std::string fixture_plugin(const std::string& name) { return std::string(ZENTU_PLUGIN_FIXTURE_DIR) + "/" + name; }

TEST(PluginStage, WithoutAPluginNothingIsWrittenAndTheBodyAsItCameIsCounted) {
  RoadFixture f;
  const std::string body = "{ \"model\" : \"gpt-4o\", \"messages\" : [ {\"role\":\"user\",\"content\":\"hi\"} ] }";
  ModelCall call = f.call(kChatRoute, body);
  ASSERT_FALSE(parse_body(call).response);
  Verdict v = f.run(run_plugins(call));
  EXPECT_FALSE(v.response.has_value());
  auto sizes = f.metrics().request_body_bytes->with_label_values({"openai"}).snapshot();
  EXPECT_EQ(sizes.count, 1u);
  EXPECT_EQ(sizes.sum, static_cast<double>(body.size()));
}

TEST(PluginStage, BlockReplaceOrKeep) {
  struct Case {
    const char* name;
    std::string plugin;
    int status;                  // 0: the road goes on
    std::string model_after;     // the wire request's model afterwards
    std::size_t body_bytes = 0;  // the body-size metric, when the road goes on
  };
  const std::string original = chat_body("hi", false, "gpt-4o");
  // The request as its wire form writes it (what the plugins see).
  const std::string written = [&] {
    auto r = models::openai::ChatCompletionRequest::from_text(original);
    std::string out;
    r->write(out);
    return out;
  }();
  const std::string replaced = R"({"model":"replaced","messages":[{"role":"user","content":"swapped"}]})";
  const Case cases[] = {
      {"echo keeps the request", "echo.wasm", 0, "gpt-4o", written.size()},
      {"a valid body replaces it", "rewrite_chat_request.wasm", 0, "replaced", replaced.size()},
      {"an invalid body is ignored", "rewrite_body.wasm", 0, "gpt-4o", written.size()},
      {"a failing plugin blocks when fail-closed", "trap.wasm", 403, "gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    auto loaded = plugins::wasm::PluginManager::with_trust({fixture_plugin(c.plugin)}, {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    f.state().plugins = std::make_shared<const plugins::wasm::PluginManager>(std::move(*loaded));
    ModelCall call = f.call(kChatRoute, original);
    ASSERT_FALSE(parse_body(call).response);
    Verdict v = f.run(run_plugins(call));
    EXPECT_EQ(std::get<models::openai::ChatCompletionRequest>(call.wire).model, c.model_after);
    auto sizes = f.metrics().request_body_bytes->with_label_values({"openai"}).snapshot();
    if (c.status != 0) {
      ASSERT_TRUE(v.response.has_value());
      EXPECT_EQ(v.response->status, c.status);
      EXPECT_NE(v.response->body.find("Blocked by Plugin"), std::string::npos);
      EXPECT_EQ(sizes.count, 0u);
      continue;
    }
    EXPECT_FALSE(v.response.has_value());
    EXPECT_EQ(sizes.sum, static_cast<double>(c.body_bytes));
  }
}

TEST(PluginStage, ThePluginViewShowsVisibleHeadersLowerCasedLastValueWinning) {
  http::Headers in;
  in.add("X-Trace", "one");
  in.add("x-trace", "two");
  in.add("X-Utf8", "caf\xc3\xa9");
  in.add("Content-Type", "application/json");
  auto loaded = plugins::wasm::PluginManager::with_trust({fixture_plugin("block_if_marker.wasm")}, {});
  ASSERT_TRUE(loaded.has_value());
  // The plugin refuses any view holding its marker: the marker in a header
  // the view leaves out changes nothing, in a header it shows it blocks.
  in.add("X-Hidden", "BLOCKME\xc3\xa9");
  EXPECT_TRUE(std::holds_alternative<PluginContinue>(run_wasm_plugins(*loaded, "/v1/messages", in, "{}")));
  in.add("X-Shown", "BLOCKME");
  EXPECT_TRUE(std::holds_alternative<http::Response>(run_wasm_plugins(*loaded, "/v1/messages", in, "{}")));
}

// ---- scope and prompt text ----------------------------------------------------

TEST(AttributeStage, ScopeFromTheCredentialAndTheLastUserText) {
  struct Case {
    Route route;
    std::string body;
    http::Headers headers;
    std::string scope;
    std::string prompt;
  };
  const std::string fp = "cred:" + scope::credential_fingerprint("sk-1");
  const std::string two_turns_chat =
      R"({"model":"m","messages":[{"role":"user","content":"first"},{"role":"assistant","content":"a"},)"
      R"({"role":"user","content":"second"}]})";
  const std::string two_turns_messages =
      R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"first"},)"
      R"({"role":"user","content":[{"type":"text","text":"sec"},{"type":"text","text":"ond"}]}]})";
  const Case cases[] = {
      {kChatRoute, two_turns_chat, headers({}), "default:default", "second"},
      {kChatRoute, two_turns_chat, headers({{"authorization", "Bearer sk-1"}}), fp + ":" + fp, "second"},
      {kMessagesRoute, two_turns_messages, headers({{"x-api-key", "sk-1"}}), fp + ":" + fp, "sec\nond"},
      {kMessagesRoute, R"({"model":"m","max_tokens":1,"messages":[]})", headers({}), "default:default", ""},
  };
  for (const auto& c : cases) {
    RoadFixture f;
    ModelCall call = f.call(c.route, c.body, c.headers);
    ASSERT_FALSE(parse_body(call).response);
    EXPECT_FALSE(attribute(call).response);
    EXPECT_EQ(call.scope_key, c.scope);
    EXPECT_EQ(call.prompt_text, c.prompt);
  }
}

// ---- model router and working view -------------------------------------------

TEST(ModelRouterStage, TierByRoadAndConfiguration) {
  struct Case {
    const char* name;
    Route route;
    std::string body;
    bool local = false;  // a local upstream is configured
    bool cheap = false;  // a cheap model is configured
    std::string routed;  // the working view's model
  };
  const std::string nano = "please fix typo in readme";
  const std::string micro(200, 'q');
  const std::string tool_rounds =
      R"(,"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"1","content":"r"},)"
      R"({"role":"user","content":")" +
      micro + R"("}]})";
  const Case cases[] = {
      {"nano goes local", kChatRoute, chat_body(nano), true, false, "llama3"},
      {"nano without a local upstream stays", kChatRoute, chat_body(nano), false, true, "gpt-4o"},
      {"micro goes to the cheap model", kChatRoute, chat_body(micro), false, true, "mini"},
      {"micro without a cheap model stays", kChatRoute, chat_body(micro), true, false, "gpt-4o"},
      {"the verification model is never routed", kChatRoute, chat_body(nano, true, "zentu-local-verify"), true, true,
       "zentu-local-verify"},
      {"tool calls keep a chat request from the cheap model", kChatRoute, R"({"model":"gpt-4o")" + tool_rounds, false,
       true, "gpt-4o"},
      {"messages road: nano goes local", kMessagesRoute, messages_body(nano), true, false, "llama3"},
      {"messages road routes the verification model too", kMessagesRoute,
       messages_body(nano, true, "zentu-local-verify"), true, false, "llama3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    if (c.local) f.upstream().local_upstream_url = "http://127.0.0.1:9100";
    if (c.cheap) f.upstream().cheap_model = "mini";
    ModelCall call = f.working_call(c.route, c.body);
    EXPECT_EQ(call.working.model, c.routed);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(call.wire));
  }
}

TEST(ModelRouterStage, MessagesRoadKeepsTheClientsModelForItsRefusalsAndNeverSeesToolCalls) {
  RoadFixture f;
  f.upstream().cheap_model = "mini";
  // Tool-use blocks are not tool calls of the view: the prompt stays Micro.
  const std::string body =
      R"({"model":"claude-x","max_tokens":1,"messages":[{"role":"assistant","content":[{"type":"tool_use",)"
      R"("id":"t1","name":"f","input":{}}]},{"role":"user","content":")" +
      std::string(200, 'q') + R"("}]})";
  ModelCall call = f.working_call(kMessagesRoute, body);
  EXPECT_EQ(call.working.model, "mini");
  EXPECT_EQ(call.request_model, "claude-x");
}

}  // namespace
