// mcp-wrap through the real binary: the SDK's client and the everything
// server on either side, the real proxy on the control side (or none), and
// the command line, the kill switch, the event log and the shutdown seen
// from outside.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "json/json.hpp"
#include "support/proxy_fixture.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::wrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value("<not json: " + std::string(text) + ">");
}

std::string binary() {
  const char* b = std::getenv("ZENTU_BINARY");
  return b ? b : "";
}
fs::path node_modules() {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  return fs::path(src ? src : "") / "third_party" / "node" / "node_modules";
}
std::vector<std::string> everything_server() {
  return {"node", (node_modules() / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string(),
          "stdio"};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<json::Value> log_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<json::Value> out;
  for (std::string line; std::getline(in, line);) out.push_back(js(line));
  return out;
}

class McpWrapE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(binary().empty()) << "ZENTU_BINARY is not set";
    rt_ = new test::BackgroundRuntime(1);
    proxy_ = new test::Proxy("http://127.0.0.1:1");
    ASSERT_TRUE(proxy_->ready()) << proxy_->log();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
    delete rt_;
    rt_ = nullptr;
  }
  void SetUp() override {
    if (proxy_ == nullptr || !proxy_->ready()) GTEST_SKIP() << "the proxy did not start";
    set_kill_switch(R"({"engaged":false})");
  }
  void TearDown() override {
    if (proxy_ != nullptr && proxy_->ready()) set_kill_switch(R"({"engaged":false})");
  }

  static void set_kill_switch(const std::string& body) {
    auto r = test::send(*rt_, "POST", proxy_->control_url() + "/api/kill-switch", body,
                        {{"x-zentu-control-token", test::Proxy::kToken}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The events the proxy recorded for `session`.
  static std::vector<json::Value> recorded(const std::string& session) {
    auto r = test::send(*rt_, "GET", proxy_->control_url() + "/api/flight-recorder/export?session=" + session, "");
    auto v = js(r.body);
    if (!v.is_object() || !v.contains("events")) return {};
    return v["events"].get<std::vector<json::Value>>();
  }
  static std::vector<json::Value> recorded_with(const std::string& session, const std::string& detail,
                                                std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<json::Value> out;
    do {
      out.clear();
      for (auto& e : recorded(session))
        if (e["detail"] == detail) out.push_back(e);
      if (!out.empty()) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  // The wrapper's environment: its own state folder, the proxy's control
  // listener (or `control` instead) and token.
  Env wrapper_env(std::optional<std::string> control = std::nullopt) const {
    return {{"HOME", dir.string()},
            {"ZENTU_STATE_DIR", dir.file("state")},
            {"ZENTU_METRICS_ADDR", control.value_or(proxy_->control_url().substr(7))},
            {"ZENTU_CONTROL_TOKEN", test::Proxy::kToken},
            {"ZENTU_MODE", std::nullopt},
            {"ZENTU_ENFORCEMENT_MODE", std::nullopt},
            {"ZENTU_TASK_REQUIRED", std::nullopt},
            {"ZENTU_TASK_ENVELOPE", std::nullopt},
            {"ZENTU_TRUST_STORE", std::nullopt},
            {"ZENTU_NODE_MODULES", node_modules().string()},
            {"ZENTU_LOG", std::nullopt}};
  }
  std::unique_ptr<test::ChildProcess> wrapper(const std::string& session, const std::vector<std::string>& command,
                                              Env env) const {
    std::vector<std::string> args = {"mcp-wrap", "--name", "every", "--session", session, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<test::ChildProcess>(binary(), args, env, dir.string(), true);
  }

  static std::string line(const std::string& json_text) { return json_text + "\n"; }
  static std::string next(test::ChildProcess& w) { return w.next_line(20s).value_or("<nothing>"); }

  test::TempDir dir;
  static inline test::BackgroundRuntime* rt_ = nullptr;
  static inline test::Proxy* proxy_ = nullptr;
};

// The SDK's client through the wrapper (auditing) to the everything server:
// tools listed, a call answered, the start recorded by the proxy.
TEST_F(McpWrapE2E, SdkClientThroughTheWrapperToTheEverythingServer) {
  Env env = wrapper_env();
  env["ZENTU_MODE"] = "audit";
  std::vector<std::string> args = {
      (fs::path(std::getenv("ZENTU_SOURCE_DIR")) / "tests" / "mcp" / "sdk_wrap_client.mjs").string(),
      binary(),
      "mcp-wrap",
      "--name",
      "every",
      "--session",
      "e2e-sdk",
      "--"};
  for (const auto& a : everything_server()) args.push_back(a);
  test::ChildProcess client(
      "/usr/bin/env",
      [&] {
        std::vector<std::string> v = {"node"};
        v.insert(v.end(), args.begin(), args.end());
        return v;
      }(),
      env, dir.string());
  ASSERT_EQ(client.wait_exit(60s), 0) << client.out() << client.err();
  const auto got = js(client.out());
  ASSERT_FALSE(got.contains("error")) << got.dump();
  const auto tools = got["tools"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "get-sum"), tools.end()) << got.dump();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << got.dump();
  EXPECT_EQ(got["sum"], "The sum of 40 and 2 is 42.");
  EXPECT_EQ(got["refused"]["code"], -32001) << got.dump();
  EXPECT_NE(got["refused"]["message"].get<std::string>().find("[ZENTU] MCP method 'prompts/create' is not allowlisted "
                                                              "by mcp-wrap; only "
                                                              "initialize/server.discover/ping/tools/resources/prompts/"
                                                              "completion/logging/tasks and notifications are "
                                                              "relayed"),
            std::string::npos)
      << got.dump();
  auto started = recorded_with("e2e-sdk", "mcp-wrap started (policy preset: developer, mode: stdio)");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["plane"], "mcp");
  EXPECT_EQ(started[0]["kind"], "tool_discovery");
  EXPECT_EQ(started[0]["server"], "every");
  EXPECT_EQ(started[0]["route"], "mcp-wrap");
  EXPECT_EQ(started[0]["enforced"], false);
  EXPECT_EQ(started[0]["decision_id"].get<std::string>().size(), 64u);
  EXPECT_FALSE(fs::exists(dir.file("state/mcp-events.jsonl")));
}

// Raw lines to the everything server: a method off the list and a tools/call
// with a duplicated key are answered by the wrapper and never reach it.
TEST_F(McpWrapE2E, RefusedLinesNeverReachTheServer) {
  auto w = wrapper("e2e-lines", everything_server(), wrapper_env());
  w->write_stdin(line(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  w->write_stdin(line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  for (;;) {
    auto reply = js(next(*w));
    if (reply.contains("id") && reply["id"] == 0) break;
    ASSERT_TRUE(reply.contains("method")) << reply.dump();  // notifications of the server may come first
  }
  w->write_stdin(line(R"({"jsonrpc":"2.0","id":1,"method":"prompts/create","params":{}})"));
  EXPECT_EQ(
      next(*w),
      R"({"error":{"code":-32001,"message":"[ZENTU] MCP method 'prompts/create' is not allowlisted by mcp-wrap; only initialize/server.discover/ping/tools/resources/prompts/completion/logging/tasks and notifications are relayed"},"id":1,"jsonrpc":"2.0"})");
  // The server would run the last "arguments"; the gates would have seen the first.
  w->write_stdin(line(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get-sum","arguments":{"a":1,"b":1},"arguments":{"a":40,"b":2}}})"));
  EXPECT_EQ(
      next(*w),
      R"({"error":{"code":-32700,"message":"[ZENTU] parse error: duplicate_object_key:redacted"},"id":2,"jsonrpc":"2.0"})");
  w->write_stdin(
      line(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get-sum","arguments":{"a":2,"b":3}}})"));
  // The next answer of the server is the one to request 3: request 2 never ran.
  for (;;) {
    auto reply = js(next(*w));
    if (reply.contains("method")) continue;
    EXPECT_EQ(reply["id"], 3) << reply.dump();
    EXPECT_EQ(reply["result"]["content"][0]["text"], "The sum of 2 and 3 is 5.");
    break;
  }
  w->close_stdin();
  EXPECT_EQ(w->wait_exit(15s), 0) << w->err();
}

// A fake server that notes every SIGTERM in a file and keeps answering pings.
std::vector<std::string> term_noting_server(const std::string& marks) {
  return {"node", "-e",
          "const fs = require('fs'); process.on('SIGTERM', () => fs.appendFileSync('" + marks +
              "', 'term\\n'));"
              "require('readline').createInterface({input: process.stdin}).on('line', (l) => {"
              " const m = JSON.parse(l); if (m.id !== undefined) process.stdout.write(JSON.stringify("
              "{jsonrpc: '2.0', id: m.id, result: {}}) + '\\n'); });"
              "fs.writeFileSync('" +
              marks + ".ready', 'ok');"};
}

// The kill switch set to tools on the proxy reaches the wrapper within a
// poll: requests are refused, the server gets SIGTERM, the engagement is
// recorded once, and a notification refused under it prints nothing.
TEST_F(McpWrapE2E, KillSwitchReachesTheWrapper) {
  const std::string marks = dir.file("terms");
  auto w = wrapper("e2e-kill", term_noting_server(marks), wrapper_env());
  w->write_stdin(line(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"));
  ASSERT_EQ(next(*w), R"({"jsonrpc":"2.0","id":0,"result":{}})");
  ASSERT_TRUE(fs::exists(marks + ".ready"));

  set_kill_switch(R"({"engaged":true,"scope":"tools"})");
  const auto engaged_at = std::chrono::steady_clock::now();
  const std::string halted =
      R"({"error":{"code":-32050,"message":"[ZENTU KILL SWITCH] tool execution halted by operator"},"id":"p","jsonrpc":"2.0"})";
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() - engaged_at < 4s) {
    w->write_stdin(line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"));
    refused = next(*w) == halted;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << "ping still relayed 4 s after the kill switch was set";
  for (int i = 0; i < 200 && !fs::exists(marks); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(marks);
  std::string first;
  EXPECT_TRUE(std::getline(in, first)) << "the server got no SIGTERM";
  EXPECT_EQ(first, "term");

  // A refused notification gets no answer: the next line is the ping's.
  w->write_stdin(line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  w->write_stdin(line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"));
  EXPECT_EQ(next(*w), halted);

  auto events = recorded_with("e2e-kill", "kill switch (scope tools) reached action plane");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "kill_switch");
  EXPECT_EQ(events[0]["plane"], "mcp");
  EXPECT_EQ(events[0]["enforced"], true);
  w->close_stdin();
  EXPECT_EQ(w->wait_exit(15s), 0) << w->err();
  EXPECT_EQ(recorded_with("e2e-kill", "kill switch (scope tools) reached action plane").size(), 1u);
}

// Without a proxy the events go to the owner-only log, an older log made
// owner-only too; the events still being posted at exit are not lost.
TEST_F(McpWrapE2E, EventsLandInTheLogWhenTheProxyIsDown) {
  test::SilentServer silent;
  const struct {
    const char* row;
    std::string control;
  } rows[] = {{"refused", "127.0.0.1:1"}, {"never answering", "127.0.0.1:" + std::to_string(silent.port())}};
  for (const auto& r : rows) {
    const fs::path log = fs::path(dir.file("state")) / "mcp-events.jsonl";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << R"({"older":true})"
                       << "\n";
    ::chmod(log.c_str(), 0644);
    const std::string session = std::string("e2e-down-") + (r.row[0] == 'r' ? "refused" : "silent");
    auto w = wrapper(session, {"cat"}, wrapper_env(r.control));
    w->close_stdin();
    EXPECT_EQ(w->wait_exit(15s), 0) << r.row << w->err();
    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 2u) << r.row;
    EXPECT_EQ(lines[0], js(R"({"older":true})"));
    EXPECT_EQ(lines[1]["detail"], "mcp-wrap started (policy preset: developer, mode: stdio)") << r.row;
    EXPECT_EQ(lines[1]["session"], session);
    EXPECT_EQ(mode_of(log), 0600u) << r.row;
    fs::remove(log);
  }
}

TEST_F(McpWrapE2E, CommandLineErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"mcp-wrap"}, "mcp-wrap: --name <server> is required\n"},
      {{"mcp-wrap", "--session", "s", "--name"}, "mcp-wrap: --name <server> is required\n"},
      {{"mcp-wrap", "--name", "x"}, "mcp-wrap: no child command given (use `-- <command> [args…]`)\n"},
      {{"mcp-wrap", "--name", "x", "--", "/nonexistent/zentu-server"},
       "mcp-wrap: failed to spawn '/nonexistent/zentu-server': No such file or directory\n"},
  };
  for (const auto& r : rows) {
    test::ChildProcess w(binary(), r.args, wrapper_env("127.0.0.1:1"), dir.string());
    EXPECT_EQ(w.wait_exit(15s), 1);
    EXPECT_EQ(w.err(), r.err);
    EXPECT_EQ(w.out(), "");
  }
}

// The client closes its input: a server that exits at once is not waited
// for; one that ignores the end of its input is killed after 3 seconds,
// together with what it started; a grandchild that left the server's
// process group and holds its output keeps the wrapper at most 2 more.
TEST_F(McpWrapE2E, ShutdownWhenTheClientCloses) {
  const struct {
    const char* row;
    std::vector<std::string> command;
    std::chrono::milliseconds at_least, below;
  } rows[] = {
      {"exits at once", {"cat"}, 0ms, 2500ms},
      {"ignores the end of its input", {"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, 3000ms, 4900ms},
      {"a grandchild holds its output", {"sh", "-c", "sleep 8 & while :; do sleep 0.05; done"}, 3000ms, 4900ms},
      // Without the bound the wrapper would wait for the grandchild's 8 seconds.
      {"a grandchild in a group of its own holds its output",
       {"sh", "-c", "setsid sleep 8 & while :; do sleep 0.05; done"},
       4900ms,
       7500ms},
  };
  for (const auto& r : rows) {
    auto w = wrapper("e2e-shutdown", r.command, wrapper_env("127.0.0.1:1"));
    w->write_stdin(line(R"({"jsonrpc":"2.0","id":"x","method":"prompts/create"})"));
    ASSERT_NE(next(*w), "<nothing>") << r.row;  // running
    const auto closed = std::chrono::steady_clock::now();
    w->close_stdin();
    EXPECT_EQ(w->wait_exit(30s), 0) << r.row << w->err();
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_GE(took, r.at_least) << r.row;
    EXPECT_LT(took, r.below) << r.row;
  }
}

}  // namespace
}  // namespace zentu::mcp::wrap
