// The model routes under the traffic real coding agents send: the real
// binary on loopback, a scripted upstream in the test.

#include <gtest/gtest.h>

#include <csignal>

#include "http/h2_client.hpp"
#include "json/json.hpp"
#include "support/proxy_fixture.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

using namespace zentu;
using test::Exchange;
using test::MockUpstream;
using test::Proxy;

namespace {

std::string header(const Exchange& e, std::string_view name) { return std::string(e.headers.get(name).value_or("")); }

json::Value body_of(const http::Request& r) { return json::Value::parse(r.body); }

// A streamed chat answer whose text is `text`.
http::Response chat_stream(const std::string& text) {
  json::Value chunk = {{"choices", json::Value::array({json::Value{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return http::Response::bytes(200, "data: " + json::to_compact(chunk) + "\n\ndata: [DONE]\n\n", "text/event-stream");
}

// A streamed messages answer whose text is `text`.
http::Response messages_stream(const std::string& text) {
  json::Value delta = {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", text}}}};
  return http::Response::bytes(200,
                               "event: content_block_delta\ndata: " + json::to_compact(delta) +
                                   "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
                               "text/event-stream");
}

}  // namespace

class AgentTraffic : public ::testing::Test {
 protected:
  test::BackgroundRuntime rt{2};
  MockUpstream upstream{rt};
};

// Two requests with equal messages share a cached answer only when nothing
// else they send upstream differs; metadata, user and stream do not count.
TEST_F(AgentTraffic, CacheKeyCoversEveryForwardedMember) {
  Proxy proxy(upstream.url());
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const std::string chat_msgs =
      R"("messages":[{"role":"user","content":"explain the borrow checker in detail please"}])";
  const std::string msg_msgs =
      R"("messages":[{"role":"user","content":"explain the borrow checker in detail please"}])";
  struct Step {
    const char* label;
    const char* path;
    std::string body;
    const char* cache;  // x-zentu-cache expected
  };
  const Step steps[] = {
      {"plain", "/v1/chat/completions", R"({"model":"gpt-4o","stream":true,"temperature":0,)" + chat_msgs + "}", ""},
      {"with tools, format and a limit", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"temperature":0,"max_tokens":5,"response_format":{"type":"json_object"},)"
       R"("tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object"}}}],)" +
           chat_msgs + "}",
       ""},
      {"plain again, other metadata and user", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"metadata":{"run":"2"},"user":"someone","temperature":0,)" + chat_msgs + "}",
       "HIT"},
      {"tools again, members in another order", "/v1/chat/completions",
       R"({"tools":[{"function":{"parameters":{"type":"object"},"name":"read_file"},"type":"function"}],"model":"gpt-4o",)"
       R"("response_format":{"type":"json_object"},"max_tokens":5,"temperature":0,"stream":true,)" +
           chat_msgs + "}",
       "HIT"},
      {"messages form", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":100,"stream":true,)" + msg_msgs + "}", ""},
      {"messages form with tools", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":100,"stream":true,"tools":[{"name":"Bash","input_schema":{"type":"object"}}],)" +
           msg_msgs + "}",
       ""},
      {"messages form with another limit", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":101,"stream":true,)" + msg_msgs + "}", ""},
      {"messages form again, other metadata", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":100,"stream":true,"metadata":{"user_id":"u2"},)" + msg_msgs + "}",
       "HIT"},
  };
  std::size_t misses = 0;
  for (const auto& s : steps) {
    auto r = test::send(rt, "POST", proxy.url() + s.path, s.body);
    EXPECT_EQ(r.status, 200) << s.label;
    EXPECT_EQ(header(r, "x-zentu-cache"), s.cache) << s.label;
    if (std::string_view(s.cache).empty()) ++misses;
    EXPECT_EQ(upstream.count(), misses) << s.label;
  }
}

// A request shaped like Claude Code's keeps its system blocks and their
// prompt-cache markers through shrink, compression and redaction; a system
// turn at the end of the messages, marked for the prompt cache, becomes a
// system block that keeps its marker.
TEST_F(AgentTraffic, ClaudeCodeShapedRequestKeepsItsSystemBlocks) {
  Proxy proxy(upstream.url());  // shrink, compression and redaction are on by default
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const std::string secret = "sk-ant-api03-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  // The upstream answers with the text of the third system block it got.
  upstream.set_answer(
      [](const http::Request& req) { return messages_stream(body_of(req)["system"][2]["text"].get<std::string>()); });
  const json::Value ephemeral = {{"type", "ephemeral"}};
  json::Value request = {
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 32000},
      {"stream", true},
      {"thinking", {{"type", "adaptive"}}},
      {"metadata", {{"user_id", "user_0123_account_4567_session_89ab"}}},
      {"system",
       json::Value::array({
           {{"type", "text"}, {"text", "x-anthropic-billing-header: cc_version=2.1.0"}},
           {{"type", "text"},
            {"text", "You are an interactive CLI tool.   \n\n\n\nBe concise."},
            {"cache_control", ephemeral}},
           {{"type", "text"}, {"text", "Environment: ANTHROPIC_API_KEY " + secret}, {"cache_control", ephemeral}},
       })},
      {"tools",
       json::Value::array(
           {{{"name", "Bash"}, {"description", "Runs a shell command"}, {"input_schema", {{"type", "object"}}}}})},
      {"messages", json::Value::array({
                       {{"role", "system"}, {"content", "Remember the plan."}},
                       {{"role", "user"},
                        {"content", json::Value::array({{{"type", "text"},
                                                         {"text", "what does this repository do?"},
                                                         {"cache_control", ephemeral}}})}},
                       {{"role", "system"},
                        {"content", json::Value::array({{{"type", "text"},
                                                         {"text", "Working directory: /repo\nToday's date: 2026-12-18"},
                                                         {"cache_control", ephemeral}}})}},
                   })},
  };
  auto r = test::send(rt, "POST", proxy.url() + "/v1/messages", json::to_compact(request));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(upstream.count(), 1u);
  const json::Value sent = body_of(upstream.requests()[0]);
  const json::Value& system = sent["system"];
  ASSERT_TRUE(system.is_array()) << sent.dump();
  ASSERT_EQ(system.size(), 5u) << system.dump();  // the client's three, then the system turns
  EXPECT_EQ(system[0], request["system"][0]);
  EXPECT_EQ(system[1]["cache_control"], ephemeral);
  EXPECT_EQ(system[1]["text"], "You are an interactive CLI tool.\n\nBe concise.");  // shrunk in its block
  EXPECT_EQ(system[2]["cache_control"], ephemeral);
  EXPECT_EQ(system[2]["text"], "Environment: ANTHROPIC_API_KEY [REDACTED_SECRET_1]");
  EXPECT_EQ(system[3], (json::Value{{"type", "text"}, {"text", "Remember the plan."}}));
  EXPECT_EQ(system[4], request["messages"][2]["content"][0]);
  EXPECT_EQ(sent.dump().find(secret), std::string::npos);
  EXPECT_EQ(sent["thinking"], request["thinking"]);
  EXPECT_EQ(sent["tools"], request["tools"]);
  EXPECT_EQ(sent["metadata"], request["metadata"]);
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0], request["messages"][1]);
  // The answer comes back with the secret in place.
  EXPECT_NE(r.body.find("Environment: ANTHROPIC_API_KEY " + secret), std::string::npos) << r.body;
  EXPECT_EQ(header(r, "x-zentu-redacted"), "1");
}

// A secret anywhere in what is forwarded never reaches the upstream, and
// the count of a replayed answer is the request's own.
TEST_F(AgentTraffic, SecretsInForwardedMembersAreRedactedAndCountedOnReplays) {
  Proxy proxy(upstream.url());
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const std::string key = "sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string mail = "ops@example.com";
  upstream.set_answer([](const http::Request& req) {
    return req.target == "/v1/messages" ? messages_stream("ok") : chat_stream("ok");
  });
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    const char* count;
  } cases[] = {
      {"chat", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"user":")" + mail + R"(","metadata":{"note":")" + key +
           R"("},)"
           R"("prediction":{"type":"content","content":"const k = ')" +
           key +
           R"(';"},)"
           R"("tools":[{"type":"function","function":{"name":"send","description":"mails )" +
           mail +
           R"("}}],)"
           R"("messages":[{"role":"user","content":[{"type":"input_text","text":"use )" +
           key +
           R"("}]},)"
           R"({"role":"assistant","content":null,"function_call":{"name":"send","arguments":"{\"to\":\")" +
           mail +
           R"(\"}"}},)"
           R"({"role":"user","content":"go on"}]})",
       "2"},
      {"messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":50,"stream":true,"metadata":{"user_id":")" + mail +
           R"("},)"
           R"("tools":[{"name":"Bash","description":"token: )" +
           key +
           R"(","input_schema":{"type":"object"}}],)"
           R"("messages":[{"role":"user","content":"hello there, what now"}]})",
       "2"},
  };
  for (const auto& c : cases) {
    const std::size_t before = upstream.count();
    auto first = test::send(rt, "POST", proxy.url() + c.path, c.body);
    EXPECT_EQ(first.status, 200) << c.label;
    ASSERT_EQ(upstream.count(), before + 1) << c.label;
    const std::string sent = upstream.requests().back().body;
    EXPECT_EQ(sent.find(key), std::string::npos) << c.label << ": " << sent;
    EXPECT_EQ(sent.find(mail), std::string::npos) << c.label << ": " << sent;
    EXPECT_EQ(header(first, "x-zentu-redacted"), c.count) << c.label;
    auto again = test::send(rt, "POST", proxy.url() + c.path, c.body);
    EXPECT_EQ(header(again, "x-zentu-cache"), "HIT") << c.label;
    EXPECT_EQ(header(again, "x-zentu-redacted"), c.count) << c.label;
    EXPECT_EQ(upstream.count(), before + 1) << c.label;
  }
}

// An answer completed right before SIGTERM is written out before the
// process ends: after a restart on the same file it is a hit.
TEST_F(AgentTraffic, StreamStoredJustBeforeSigtermIsAHitAfterRestart) {
  test::TempDir dir;
  // A large answer, so that its write is still queued when the signal comes.
  upstream.set_answer([text = std::string(4096, 'x')](const http::Request&) {
    std::string sse;
    json::Value chunk = {{"choices", json::Value::array({json::Value{{"index", 0}, {"delta", {{"content", text}}}}})}};
    const std::string event = "data: " + json::to_compact(chunk) + "\n\n";
    for (int i = 0; i < 4000; ++i) sse += event;
    sse += "data: [DONE]\n\n";
    return http::Response::bytes(200, sse, "text/event-stream");
  });
  const std::map<std::string, std::optional<std::string>> env = {{"ZENTU_CACHE_DB", dir.file("cache.db")}};
  const std::string body =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"explain the borrow checker in detail please"}]})";
  {
    Proxy proxy(upstream.url(), env);
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    auto r = test::send(rt, "POST", proxy.url() + "/v1/chat/completions", body);
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
    proxy.process().signal(SIGTERM);
    EXPECT_EQ(proxy.process().wait_exit(std::chrono::seconds(30)), 0) << proxy.log();
  }
  Proxy restarted(upstream.url(), env);
  ASSERT_TRUE(restarted.ready()) << restarted.log();
  auto r = test::send(rt, "POST", restarted.url() + "/v1/chat/completions", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "x-zentu-cache"), "HIT");
  EXPECT_EQ(upstream.count(), 1u);
}

namespace {

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

}  // namespace

// The plugins run on the blocking pool: while a chat waits for its plugin
// call, the worker serving its connection goes on serving that connection's
// other streams. The plugin says on standard error that its call runs, then
// runs until its time limit, so the chat cannot be answered first.
TEST_F(AgentTraffic, SlowPluginLeavesTheWorkersFree) {
  Proxy proxy(upstream.url(), {{"ZENTU_WASM_PLUGINS", std::string(ZENTU_PLUGIN_FIXTURE_DIR) + "/busy_until_time_limit."
                                                                                              "wasm"},
                               {"ZENTU_WASM_TIMEOUT_MS", "120000"}});
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  // One HTTP/2 connection: all its streams are served by one worker.
  http::testing::H2Client h2(port_of(proxy.url()));
  h2.request(1, "POST", "/v1/chat/completions", {{"content-type", "application/json"}},
             R"({"model":"gpt-4o","messages":[{"role":"user","content":"explain the borrow checker"}]})");
  ASSERT_TRUE(proxy.process().wait_for_error_output("plugin call running", std::chrono::seconds(30)))
      << proxy.process().err();
  h2.request(3, "GET", "/healthz");
  auto health = h2.answer(3);
  EXPECT_EQ(health.status, 200) << "/healthz while the plugin ran";
  EXPECT_TRUE(health.ended);
  EXPECT_EQ(h2.seen(1).status, 0) << "the chat waits for its plugin";
  EXPECT_EQ(upstream.count(), 0u);
}

// A Redis address that takes connections and never answers: a streamed
// request waits for the store's time-out (then misses and is forwarded),
// while other requests are served meanwhile; the write after the answer
// fails with the store's error.
TEST_F(AgentTraffic, SilentRedisTimesOutWhileOtherRequestsAreServed) {
  test::SilentServer redis;
  Proxy proxy(upstream.url(), {{"ZENTU_REDIS_URL", "redis://127.0.0.1:" + std::to_string(redis.port())}});
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const std::string streamed =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"explain the borrow checker in detail please"}]})";
  const auto start = std::chrono::steady_clock::now();
  // One HTTP/2 connection: the lookup and /healthz are served by one worker.
  http::testing::H2Client h2(port_of(proxy.url()));
  h2.request(1, "POST", "/v1/chat/completions", {{"content-type", "application/json"}}, streamed);
  ASSERT_TRUE(redis.wait_for_request(std::chrono::seconds(30))) << "the lookup asks Redis";
  h2.request(3, "GET", "/healthz");
  auto health = h2.answer(3);
  EXPECT_EQ(health.status, 200);
  // A worker held by the Redis call would answer only after the store gave
  // up on Redis and closed its connection.
  EXPECT_FALSE(redis.peer_closed()) << "/healthz answered while the lookup waited for Redis";
  auto plain = test::send(rt, "POST", proxy.url() + "/v1/chat/completions",
                          R"({"model":"gpt-4o","messages":[{"role":"user","content":"a question without a stream"}]})");
  EXPECT_EQ(plain.status, 200);

  auto r = h2.answer(1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(r.headers.count("x-zentu-cache"), 0u);
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(30));
  // The write after the answer fails the same way, and says so.
  EXPECT_TRUE(proxy.process().wait_for_output("cache put failed", std::chrono::seconds(30))) << proxy.log();
  EXPECT_NE(proxy.log().find("cache: redis error: timed out after 3000 ms"), std::string::npos) << proxy.log();
}

// Log events carry the module the operators filter on.
TEST_F(AgentTraffic, ReasoningAndPluginEventsComeFromTheRouter) {
  Proxy proxy(upstream.url(), {{"ZENTU_MAX_THINKING_TOKENS", "1000"},
                               {"ZENTU_WASM_PLUGINS", std::string(ZENTU_PLUGIN_FIXTURE_DIR) + "/does_not_exist.wasm"},
                               {"ZENTU_WASM_FAIL_CLOSED", "false"}});
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  EXPECT_EQ(test::send(
                rt, "POST", proxy.url() + "/v1/chat/completions",
                R"({"model":"o3-mini","messages":[{"role":"user","content":"a long enough question for the router"}]})")
                .status,
            200);
  EXPECT_EQ(
      test::send(
          rt, "POST", proxy.url() + "/v1/messages",
          R"({"model":"claude-opus-4","max_tokens":4000,"messages":[{"role":"user","content":"a long enough question"}]})")
          .status,
      200);
  for (const char* line : {" ERROR zentu_proxy::router: Failed to initialize WASM plugins: Failed to load WASM plugin ",
                           " INFO zentu_proxy::router::handlers: reasoning budget: capped max_completion_tokens",
                           " INFO zentu_proxy::router::handlers: reasoning budget: injected thinking.budget_tokens"})
    EXPECT_TRUE(proxy.process().wait_for_output(line, std::chrono::seconds(10))) << line << "\n" << proxy.log();
}
