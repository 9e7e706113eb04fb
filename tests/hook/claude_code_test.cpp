// The real Claude Code CLI in print mode against a messages mock on
// loopback that answers with a Bash tool use: with the hook installed by
// `hook install claude-code`, the denied command does not run and the
// hook's reason comes back to the model as the tool's error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "json/json.hpp"
#include "support/process.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zentu {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

std::string sse(std::string_view type, const json::Value& data) {
  return "event: " + std::string(type) + "\ndata: " + json::to_compact(data) + "\n\n";
}

// A streamed message of one block: the tool use first, then, once the
// conversation holds a tool result, a closing text.
http::Response answer(const http::Request& req, const std::string& command) {
  const bool after_tool = req.body.find("\"tool_result\"") != std::string::npos;
  json::Value start = {{"type", "message_start"},
                       {"message",
                        {{"id", after_tool ? "msg_2" : "msg_1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"content", json::Value::array()},
                         {"model", "claude-test"},
                         {"stop_reason", nullptr},
                         {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}}}};
  std::string body = sse("message_start", start);
  if (after_tool) {
    body += sse("content_block_start",
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    body += sse("content_block_delta",
                {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "done"}}}});
  } else {
    body += sse("content_block_start",
                {{"type", "content_block_start"},
                 {"index", 0},
                 {"content_block",
                  {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Bash"}, {"input", json::Value::object()}}}});
    const json::Value input = {{"command", command}, {"description", "run it"}};
    body += sse("content_block_delta",
                {{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", json::to_compact(input)}}}});
  }
  body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += sse("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", after_tool ? "end_turn" : "tool_use"}}},
                                {"usage", {{"output_tokens", 5}}}});
  body += sse("message_stop", {{"type", "message_stop"}});
  return http::Response::bytes(200, body, "text/event-stream");
}

// The tool results the model was sent, as compact JSON texts.
std::vector<std::string> tool_results(const std::vector<http::Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    auto body = json::parse(r.body);
    if (!body || !body->contains("messages")) continue;
    for (const auto& m : (*body)["messages"]) {
      if (!m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& block : m["content"])
        if (block.is_object() && block.value("type", "") == "tool_result") out.push_back(json::to_compact(block));
    }
  }
  return out;
}

TEST(ClaudeCode, AHookDeniedBashCallDoesNotRunAndItsReasonReachesTheModel) {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  const char* bin = std::getenv("ZENTU_BINARY");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(bin, nullptr);
  const fs::path claude =
      fs::path(src) / "third_party" / "node" / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" / "claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "Claude Code is missing: run scripts/install-deps.sh";

  test::TempDir root{"zentu-claude-code"};
  const fs::path home = root.path() / "home", ws = root.path() / "ws", marker = root.path() / "ran";
  fs::create_directories(home);
  fs::create_directories(ws);
  // The command runs something visible, and reads a key the policy denies.
  const std::string command = "touch " + marker.string() + "; cat ~/.ssh/id_rsa";

  test::BackgroundRuntime rt{1};
  test::MockUpstream mock{rt};
  mock.set_answer([&](const http::Request& req) { return answer(req, command); });

  Env env = {{"HOME", home.string()},
             {"ZENTU_STATE_DIR", (root.path() / "state").string()},
             {"ZENTU_METRICS_ADDR", "127.0.0.1:9"},
             {"ZENTU_LOG", std::nullopt},
             {"ANTHROPIC_BASE_URL", mock.url()},
             {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
             {"DISABLE_TELEMETRY", "1"},
             {"DISABLE_AUTOUPDATER", "1"},
             {"CLAUDE_CODE_MAX_RETRIES", "1"}};
  for (const char* k : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR", "CLAUDECODE",
                        "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"})
    env[k] = std::nullopt;
  // Bash is allowed by Claude Code itself, so only the hook stands between.
  const std::vector<std::string> ask = {"-p", "run the tool", "--allowedTools", "Bash"};

  {
    test::ChildProcess unguarded(claude.string(), ask, env, ws.string());
    ASSERT_EQ(unguarded.wait_exit(std::chrono::seconds(120)), 0) << unguarded.out() << unguarded.err();
  }
  ASSERT_TRUE(fs::exists(marker)) << "without the hook the command runs";
  fs::remove(marker);
  const std::size_t unguarded_requests = mock.count();

  test::ChildProcess install(bin, {"hook", "install", "claude-code"}, env, ws.string());
  ASSERT_EQ(install.wait_exit(std::chrono::seconds(30)), 0) << install.err();
  EXPECT_EQ(install.out().rfind("installed Zentu hooks in " + (home / ".claude" / "settings.json").string() + "\n", 0),
            0u)
      << install.out();

  test::ChildProcess guarded(claude.string(), ask, env, ws.string());
  ASSERT_EQ(guarded.wait_exit(std::chrono::seconds(120)), 0) << guarded.out() << guarded.err();
  EXPECT_FALSE(fs::exists(marker)) << "the denied command ran";

  auto requests = mock.requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(unguarded_requests));
  const auto results = tool_results(requests);
  ASSERT_EQ(results.size(), 1u) << guarded.out();
  EXPECT_NE(results[0].find("[Zentu policy] path '~/.ssh/id_rsa' matches"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("\"is_error\":true"), std::string::npos) << results[0];
}

}  // namespace
}  // namespace zentu
