// The wrapper from outside against a server and a control API that do not
// play fair: the real binary between the MCP SDK's client (or raw lines) and
// a server that writes its own lines (hostile_server.mjs), with a control
// API that is slow or never answers. What must hold: a response reaches the
// client only as the answer to a request it made, and only through the
// checks of that request; a resource or prompt names nothing the policy
// denies; a request cannot choose whose approvals apply; every request gets
// one answer; cancelled calls do not fill the wrapper; nothing of the
// server's process tree outlives the wrapper; and calls do not wait on each
// other for the control API.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_mock.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::wrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value("<not json: " + std::string(text.substr(0, 200)) + ">");
}

// Allows every class; denies what names SSH material, one host and one
// family of prompts; asks about the "guarded" tools.
constexpr const char* kPolicy = R"(version: 1
defaults:
  credential: allow
  destructive: allow
  exec: allow
  network: allow
  read_only: allow
  unknown: allow
  write: allow
rules:
  - id: no-ssh
    action: deny
    path: '**/.ssh/**'
    reason: keys stay home
  - id: no-evil
    action: deny
    domain: evil.example
  - id: no-secret-prompts
    action: deny
    tool: 'secret_*'
  - id: ask-guarded
    action: ask
    tool: 'guarded*'
)";

class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZENTU_BINARY");
    const char* src = std::getenv("ZENTU_SOURCE_DIR");
    if (bin == nullptr || src == nullptr) GTEST_FAIL() << "ZENTU_BINARY and ZENTU_SOURCE_DIR are set by CTest";
    binary = bin;
    tests = fs::path(src) / "tests" / "mcp";
    modules = fs::path(src) / "third_party" / "node" / "node_modules";
    if (!fs::exists(modules / "@modelcontextprotocol" / "sdk"))
      GTEST_SKIP() << "the MCP SDK is missing: run scripts/install-deps.sh";
    fs::create_directories(state());
    fs::create_directories(dir.file("work"));
    std::ofstream(state() + "/zentu-policy.yaml") << kPolicy;
  }

  std::string state() const { return dir.file("state"); }
  std::vector<std::string> server(bool inject = false) const {
    return {"env", std::string("HOSTILE_INJECT=") + (inject ? "1" : "0"), "node",
            (tests / "hostile_server.mjs").string()};
  }
  Env wrapper_env(const std::string& control, const std::string& mode) const {
    return {{"PATH", std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
            {"HOME", dir.string()},
            {"ZENTU_STATE_DIR", state()},
            {"ZENTU_METRICS_ADDR", control},
            {"ZENTU_CONTROL_TOKEN", "tok"},
            {"ZENTU_MODE", mode},
            {"ZENTU_NODE_MODULES", modules.string()}};
  }
  std::vector<std::string> wrap_args(const std::string& session, const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"mcp-wrap", "--name", "hostile", "--session", session, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  // The wrapper, spoken to with raw lines.
  std::unique_ptr<test::ChildProcess> raw_wrapper(const std::string& session, const std::vector<std::string>& command,
                                                  Env env) const {
    return std::make_unique<test::ChildProcess>(binary.string(), wrap_args(session, command), env, dir.file("work"),
                                                true);
  }
  // Runs a node script of this folder with a plan, and reads its JSON output.
  json::Value run_plan(const std::string& script, json::Value plan, const std::string& name) {
    const std::string plan_file = dir.file(name + ".json");
    std::ofstream(plan_file) << json::to_compact(plan);
    test::ChildProcess client("/usr/bin/env", {"node", (tests / script).string(), plan_file},
                              {{"ZENTU_NODE_MODULES", modules.string()}});
    EXPECT_EQ(client.wait_exit(150s), 0) << client.err();
    return js(client.out());
  }
  // One SDK client session through the wrapper (gate_session.mjs).
  json::Value session(const std::string& id, Env env, json::Value steps) {
    json::Value e = json::Value::object();
    for (const auto& [k, v] : env)
      if (v) e[k] = *v;
    json::Value args = json::Value::array();
    for (const auto& a : wrap_args(id, server())) args.push_back(a);
    return run_plan("gate_session.mjs",
                    {{"command", binary.string()},
                     {"args", args},
                     {"cwd", dir.file("work")},
                     {"env", e},
                     {"steps", std::move(steps)}},
                    "plan-" + id);
  }
  // The events the wrapper posted to the control mock.
  std::vector<json::Value> posted_events() {
    std::vector<json::Value> out;
    for (const auto& s : control.seen("/api/mcp-event")) out.push_back(js(s.body));
    return out;
  }

  test::TempDir dir;
  fs::path binary, tests, modules;
  test::BackgroundRuntime rt{1};
  test::ControlMock control{rt};
};

// Twenty sessions, five at a time, while every control-API answer takes
// 300 ms: each client sends two calls and a tools/list at once, and the
// server answers the first call with a forged tools/list reply for the
// list's id, a second answer to the call and an answer to an id nobody
// used. The forged list names a tool whose schema no admission accepts:
// relayed as it came, the client would list it; as the answer to the
// list request, the tool-list processing drops it.
TEST_F(HostileE2E, RepliesReachTheClientOnlyThroughTheirRequestsChecks) {
  control.slow_down(300ms);
  json::Value env = json::Value::object();
  for (const auto& [k, v] : wrapper_env(control.address(), "enforce"))
    if (v) env[k] = *v;
  json::Value args = json::Value::array({"mcp-wrap", "--name", "hostile", "--session", "inject-{n}", "--"});
  for (const auto& a : server(true)) args.push_back(a);
  const int sessions = 20;
  auto outcomes = run_plan("inject_sessions.mjs",
                           {{"command", binary.string()},
                            {"args", args},
                            {"cwd", dir.file("work")},
                            {"env", env},
                            {"sessions", sessions},
                            {"parallel", 5}},
                           "inject");
  ASSERT_TRUE(outcomes.is_array()) << outcomes.dump();
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(sessions));
  for (std::size_t n = 0; n < outcomes.size(); ++n) {
    const auto& o = outcomes[n];
    ASSERT_FALSE(o.contains("error")) << n << ": " << o.dump();
    const auto tools = o["tools"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "injected"), 0) << n << ": " << o.dump();
    EXPECT_EQ(o["texts"], js(R"(["a","b"])")) << n << ": " << o.dump();
  }
  // Every session withheld at least the answers to the id nobody used.
  std::map<std::string, int> withheld;
  for (const auto& e : posted_events()) {
    const std::string detail = e.value("detail", "");
    if (detail.starts_with("response from the server withheld: it answers no pending request (id "))
      ++withheld[e.value("session", "")];
  }
  for (int n = 0; n < sessions; ++n) EXPECT_GE(withheld["inject-" + std::to_string(n)], 2) << n;
}

// resources/read and prompts/get meet the policy's deny rules; what they
// allow reaches the server. Refused in the auditing mode too.
TEST_F(HostileE2E, ResourcesAndPromptsMeetTheDenyRules) {
  const std::string em_dash = "\xE2\x80\x94";
  struct Row {
    json::Value step;
    std::string refusal;  // empty: served
  } rows[] = {
      {{{"read", "/home/u/.ssh/id_rsa"}},
       "[ZENTU POLICY] denied by rule 'no-ssh': path '/home/u/.ssh/id_rsa' matches '**/.ssh/**' " + em_dash +
           " keys stay home"},
      {{{"read", "file:///root/.ssh/id_rsa"}},
       "[ZENTU POLICY] denied by rule 'no-ssh': path '/root/.ssh/id_rsa' matches '**/.ssh/**' " + em_dash +
           " keys stay home"},
      {{{"read", "https://evil.example/x"}},
       "[ZENTU POLICY] denied by rule 'no-evil': domain 'evil.example' matches 'evil.example'"},
      {{{"read", "/home/u/notes.txt"}}, ""},
      {{{"prompt", "secret_dump"}, {"arguments", json::Value::object()}},
       "[ZENTU POLICY] denied by rule 'no-secret-prompts': tool 'secret_dump' matches 'secret_*'"},
      {{{"prompt", "summary"}, {"arguments", {{"file", "/home/u/.ssh/config"}}}},
       "[ZENTU POLICY] denied by rule 'no-ssh': path '/home/u/.ssh/config' matches '**/.ssh/**' " + em_dash +
           " keys stay home"},
      {{{"prompt", "summary"}, {"arguments", {{"file", "/tmp/a"}}}}, ""},
  };
  json::Value steps = json::Value::array();
  for (const auto& r : rows) steps.push_back(r.step);
  auto out = session("resources", wrapper_env(control.address(), "audit"), steps);
  ASSERT_TRUE(out.is_array()) << out.dump();
  ASSERT_EQ(out.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& got = out[i];
    if (rows[i].refusal.empty()) {
      EXPECT_TRUE(got.contains("result")) << rows[i].step.dump() << " " << got.dump();
      const std::string text = got.dump();
      EXPECT_TRUE(text.find("served /home/u/notes.txt") != std::string::npos ||
                  text.find("prompt summary") != std::string::npos)
          << text;
    } else {
      EXPECT_EQ(got["error"]["code"], -32001) << rows[i].step.dump() << " " << got.dump();
      EXPECT_EQ(got["error"]["message"], rows[i].refusal) << rows[i].step.dump();
    }
  }
  const auto events = posted_events();
  const bool recorded = std::any_of(events.begin(), events.end(), [](const json::Value& e) {
    return e.value("kind", "") == "tool_denied" && e.value("rule_id", "") == "no-ssh" &&
           e.value("tool_name", "") == "resources/read" && e.value("enforced", false);
  });
  EXPECT_TRUE(recorded);
}

// With the task id set by the environment, a call's `_meta` cannot name
// another task whose grants would apply; without it, `_meta` fills it in.
TEST_F(HostileE2E, MetaCannotChooseWhoseGrantsApply) {
  control.answer("/api/approvals/check", {200, R"({"granted":false})"});
  struct Row {
    const char* name;
    std::optional<std::string> env_task;
    std::string used;
  } rows[] = {
      {"environment sets task-B", "task-B", "task-B"},
      {"environment sets none", std::nullopt, "task-A"},
  };
  for (const auto& r : rows) {
    Env env = wrapper_env(control.address(), "enforce");
    env["ZENTU_TASK_ID"] = r.env_task;
    const std::string id = std::string("meta-") + (r.env_task ? "set" : "unset");
    auto out = session(id, env,
                       json::Value::array({{{"call", "guarded"},
                                            {"arguments", json::Value::object()},
                                            {"meta", {{"task_id", "task-A"}, {"taskId", "task-A"}}}}}));
    ASSERT_TRUE(out.is_array() && out.size() == 1) << r.name << out.dump();
    const std::string message = out[0]["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.ends_with("--task-id " + r.used)) << r.name << ": " << message;
    bool asked = false;
    for (const auto& s : control.seen("/api/approvals/check")) {
      if (s.target.find("session=" + id) == std::string::npos) continue;
      asked = true;
      EXPECT_NE(s.target.find("&task_id=" + r.used + "&"), std::string::npos) << r.name << ": " << s.target;
    }
    EXPECT_TRUE(asked) << r.name;
    bool recorded = false;
    for (const auto& e : posted_events())
      if (e.value("session", "") == id && e.value("kind", "") == "tool_denied")
        recorded = recorded || e.value("task_id", "") == r.used;
    EXPECT_TRUE(recorded) << r.name;
  }
}

// Each bad line, from either side, gets exactly one answer: a probe sent
// after it is answered next.
TEST_F(HostileE2E, EveryRequestGetsOneAnswer) {
  const std::string over_cap = R"({"jsonrpc":"2.0","id":"cap","method":"ping","params":{"pad":")" +
                               std::string(16 * 1024 * 1024 + 1, 'x') + R"("}})";
  struct Row {
    const char* name;
    std::string line;
    std::string id;
    std::int64_t code;
    std::string message;  // the answer's message begins with this
  } rows[] = {
      {"client line over the cap", over_cap, "cap", -32700, "[ZENTU] parse error: line longer than 16777216 bytes"},
      {"client line not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"utf\",\"method\":\"ping\",\"params\":{\"x\":\"\xff\"}}",
       "utf", -32700, "[ZENTU] parse error: "},
      {"client line with trailing text", R"({"jsonrpc":"2.0","id":"tail","method":"ping"} x)", "tail", -32700,
       "[ZENTU] parse error: "},
      {"client line nested too deep",
       R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":{"a":)" + std::string(300, '[') +
           std::string(300, ']') + "}}",
       "deep", -32700, "[ZENTU] parse error: "},
      {"client number out of range", R"({"jsonrpc":"2.0","id":"num","method":"ping","params":{"n":1e999}})", "num",
       -32700, "[ZENTU] parse error: "},
      {"server reply over the cap",
       R"({"jsonrpc":"2.0","id":"s-cap","method":"tools/call","params":{"name":"big","arguments":{}}})", "s-cap",
       -32001, "[ZENTU] unreadable reply from the MCP server withheld: line longer than 16777216 bytes"},
      {"server reply not UTF-8",
       R"({"jsonrpc":"2.0","id":"s-utf","method":"tools/call","params":{"name":"bad_utf8","arguments":{}}})", "s-utf",
       -32001, "[ZENTU] unreadable reply from the MCP server withheld: "},
  };
  auto w = raw_wrapper("one-answer", server(), wrapper_env(control.address(), "audit"));
  int probe = 0;
  for (const auto& r : rows) {
    w->write_stdin(r.line + "\n");
    const std::string p = "probe-" + std::to_string(++probe);
    w->write_stdin(R"({"jsonrpc":"2.0","id":")" + p + R"(","method":"ping"})" + "\n");
    auto answer = js(w->next_line(30s).value_or("<nothing>"));
    EXPECT_EQ(answer["id"], r.id) << r.name << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], r.code) << r.name << ": " << answer.dump();
    EXPECT_TRUE(answer["error"]["message"].is_string() &&
                answer["error"]["message"].get<std::string>().starts_with(r.message))
        << r.name << ": " << answer.dump();
    EXPECT_EQ(js(w->next_line(30s).value_or("<nothing>")), js(R"({"jsonrpc":"2.0","id":")" + p + R"(","result":{}})"))
        << r.name;
  }
  w->close_stdin();
  EXPECT_EQ(w->wait_exit(15s), 0) << w->err();
}

// A server that is gone does not leave its requests waiting: one that no
// longer reads its input, and one that ends without answering.
TEST_F(HostileE2E, RequestsToAServerThatIsGoneAreAnswered) {
  struct Row {
    const char* name;
    std::vector<std::string> command;
    std::string message;
  } rows[] = {
      {"closed its input",
       {"sh", "-c", "exec 0<&-; echo started >&2; exec sleep 5"},
       "[ZENTU] the MCP server no longer reads its input"},
      {"ended without answering",
       {"sh", "-c", "echo started >&2; read line; exit 0"},
       "[ZENTU] the MCP server ended before answering"},
  };
  for (const auto& r : rows) {
    auto w = raw_wrapper("gone", r.command, wrapper_env("127.0.0.1:1", "audit"));
    ASSERT_TRUE(w->wait_for_error_output("started", 20s)) << r.name << w->err();
    w->write_stdin(R"({"jsonrpc":"2.0","id":"q","method":"ping"})"
                   "\n");
    EXPECT_EQ(js(w->next_line(30s).value_or("<nothing>")),
              js(R"({"error":{"code":-32000,"message":")" + r.message + R"("},"id":"q","jsonrpc":"2.0"})"))
        << r.name;
    w->close_stdin();
    EXPECT_EQ(w->wait_exit(20s), 0) << r.name << w->err();
  }
}

// 5000 calls that the server never answers, each cancelled by the client;
// then an ordinary call is answered, and nothing else came before it.
TEST_F(HostileE2E, CancelledCallsDoNotFillTheWrapper) {
  auto w = raw_wrapper("cancelled", server(), wrapper_env(control.address(), "audit"));
  std::string burst;
  for (int i = 0; i < 5000; ++i) {
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"hang","arguments":{}}})"
             "\n";
    burst +=
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(i) + "}}\n";
    if (burst.size() > 1 << 20) {
      ASSERT_TRUE(w->write_stdin(burst));
      burst.clear();
    }
  }
  burst += R"({"jsonrpc":"2.0","id":"last","method":"tools/call","params":{"name":"echo","arguments":{"text":"ok"}}})"
           "\n";
  ASSERT_TRUE(w->write_stdin(burst));
  EXPECT_EQ(js(w->next_line(60s).value_or("<nothing>")),
            js(R"({"jsonrpc":"2.0","id":"last","result":{"content":[{"type":"text","text":"ok"}]}})"));
  w->close_stdin();
  EXPECT_EQ(w->wait_exit(30s), 0) << w->err();
}

// Whether process `pid` is gone (or only waits to be reaped).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Servers that start processes of their own, through a shell or a
// launcher in the manner of npx: when the wrapper ends, whether its client
// closed its input or it was told to stop, nothing of the tree is left.
TEST_F(HostileE2E, NothingOfTheServersTreeOutlivesTheWrapper) {
  const std::string pidfile = dir.file("grandchild.pid");
  const std::string launcher =
      "const { spawn } = require('child_process');"
      "spawn('sh', ['-c', 'echo $$ > " +
      pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile +
      "; exec sleep 300'], { stdio: 'inherit' });"
      "process.stdin.resume(); process.stdin.on('end', () => {}); setInterval(() => {}, 1000);";
  struct Row {
    const char* name;
    std::vector<std::string> command;
    bool terminate;  // the wrapper gets SIGTERM instead of the end of its input
  } rows[] = {
      {"sh -c",
       {"sh", "-c", "sleep 300 & echo $! > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; exec cat"},
       false},
      {"npx-style launcher", {"node", "-e", launcher}, false},
      {"sh -c, wrapper terminated",
       {"sh", "-c", "sleep 300 & echo $! > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; exec cat"},
       true},
  };
  for (const auto& r : rows) {
    fs::remove(pidfile);
    auto w = raw_wrapper("tree", r.command, wrapper_env("127.0.0.1:1", "audit"));
    for (int i = 0; i < 1000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(pidfile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << r.name << ": the server did not start its own process";
    ASSERT_FALSE(gone(pid)) << r.name;
    if (r.terminate) w->signal(SIGTERM);
    else w->close_stdin();
    EXPECT_EQ(w->wait_exit(20s), 0) << r.name << w->err();
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = gone(pid);
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << r.name << ": process " << pid << " outlived the wrapper";
    if (!ended) ::kill(pid, SIGKILL);
  }
}

// Five calls at once, and a ping after them, against a control API that
// takes connections and never answers: nothing waits on the others. Allowed
// calls are answered at once; calls that need an approval each wait for
// their own question's time limit (2 s), side by side (in turn they would
// take 10 s), and the ping does not wait for them.
TEST_F(HostileE2E, CallsDoNotWaitOnEachOtherForTheControlApi) {
  test::SilentServer black_hole;
  const std::string control_addr = "127.0.0.1:" + std::to_string(black_hole.port());
  struct Row {
    const char* tool;
    bool refused;
  } rows[] = {{"echo", false}, {"guarded", true}};
  for (const auto& r : rows) {
    json::Value parallel = json::Value::array();
    for (int i = 0; i < 5; ++i)
      parallel.push_back({{"call", r.tool}, {"arguments", {{"text", "t" + std::to_string(i)}}}});
    parallel.push_back({{"ping", true}});
    auto out = session(std::string("black-hole-") + r.tool, wrapper_env(control_addr, "audit"),
                       json::Value::array({{{"parallel", parallel}}}));
    ASSERT_TRUE(out.is_array() && out.size() == 1) << out.dump();
    const auto& all = out[0]["parallel"];
    ASSERT_EQ(all.size(), 6u) << out.dump();
    std::int64_t slowest = 0, fastest_call = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
      const auto& o = all[i];
      if (r.refused) {
        EXPECT_TRUE(o["error"]["message"].get<std::string>().starts_with("[ZENTU APPROVAL REQUIRED]")) << o.dump();
      } else {
        EXPECT_EQ(o["result"]["content"][0]["text"], "t" + std::to_string(i)) << o.dump();
      }
      slowest = std::max<std::int64_t>(slowest, o["ms"].get<std::int64_t>());
      fastest_call = std::min<std::int64_t>(fastest_call, o["ms"].get<std::int64_t>());
    }
    // One time limit, not five in a row.
    EXPECT_LT(slowest, 6000) << r.tool << ": " << out.dump();
    if (r.refused) {
      EXPECT_LT(all[5]["ms"].get<std::int64_t>(), fastest_call) << "the ping waited: " << out.dump();
    }
  }
}

}  // namespace
}  // namespace zentu::mcp::wrap
