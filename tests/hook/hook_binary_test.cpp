// `hook` through the real binary, as Claude Code runs it: the command read
// back from the settings that `hook install` wrote, run with sh -c, from a
// copy of the program in a folder whose name holds a blank and a quote. The
// control API is a closed port or the real proxy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "json/json.hpp"
#include "posture/pins.hpp"
#include "support/process.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zentu {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kClosedControl = "127.0.0.1:9";
constexpr const char* kToken = "hook-test-token";
constexpr const char* kFailClosed = "[ZENTU] hook received empty or invalid event — fail closed";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<json::Value> json_lines(const std::string& text) {
  std::vector<json::Value> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    auto line = json::parse(text.substr(start, nl - start));
    out.push_back(line ? *line : json::Value());
  }
  return out;
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// A Claude Code event of the given kind and tool.
std::string event(const std::string& name, const std::string& tool, const std::string& input,
                  const std::string& session = "s1") {
  return R"({"session_id":")" + session + R"(","transcript_path":"/tmp/t.jsonl","cwd":"/w","hook_event_name":")" +
         name + R"(","tool_name":")" + tool + R"(","tool_input":)" + input +
         R"(,"tool_use_id":"toolu_01","permission_mode":"default","unknown_member":[1]})";
}

class HookBinary : public ::testing::Test {
 protected:
  // One copy of the program for the suite: it is large. A hard link keeps
  // the name the program sees as its own; a copy where links cannot go.
  static void SetUpTestSuite() {
    const char* bin = std::getenv("ZENTU_BINARY");
    ASSERT_NE(bin, nullptr);
    suite_dir_ = std::make_unique<test::TempDir>("zentu-hook-bin");
    const fs::path dir = suite_dir_->path() / "bin dir 'q'";
    fs::create_directories(dir);
    exe_ = dir / "zentu-proxy";
    std::error_code ec;
    fs::create_hard_link(bin, exe_, ec);
    if (ec) fs::copy_file(bin, exe_);
  }
  static void TearDownTestSuite() { suite_dir_.reset(); }

  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(ws_);
    write(settings_,
          R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"true"}]}]},"model":"x"})");
  }

  Env env(const std::string& control) const {
    const char* path = std::getenv("PATH");
    Env e = {{"HOME", home_.string()},
             {"ZENTU_STATE_DIR", state_.string()},
             {"ZENTU_METRICS_ADDR", control},
             {"ZENTU_CONTROL_TOKEN", kToken},
             {"ZENTU_LOG", std::nullopt},
             {"PATH", exe_.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
    for (const char* k : {"ZENTU_TASK_ID", "ZENTU_PARENT_TASK_ID", "ZENTU_PRINCIPAL", "ZENTU_PRINCIPAL_SUBJECT",
                          "ZENTU_PRINCIPAL_ISSUER", "ZENTU_AGENT_NAME", "ZENTU_AGENT_INSTANCE"})
      e[k] = std::nullopt;
    return e;
  }

  Outcome run(const std::string& program, const std::vector<std::string>& args, const Env& e,
              const std::string& stdin_text = "") {
    test::ChildProcess p(program, args, e, ws_.string(), true);
    p.write_stdin(stdin_text);
    p.close_stdin();
    Outcome r;
    r.code = p.wait_exit(std::chrono::seconds(30));
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  Outcome zentu(const std::vector<std::string>& args) { return run(exe_.string(), args, env(kClosedControl)); }

  // Installs the hooks into the workspace's settings and returns the
  // command they run, as the file holds it.
  std::string install() {
    Outcome r = zentu({"hook", "install", "claude-code", "--config", settings_.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    auto s = json::parse(slurp(settings_));
    if (!s) return "";
    const json::Value& pre = (*s)["hooks"]["PreToolUse"];
    return pre.back()["hooks"][0]["command"].get<std::string>();
  }

  // The installed command run as Claude Code runs it.
  Outcome hook(const std::string& command, const std::string& stdin_text, const std::string& control = kClosedControl,
               const Env& extra = {}) {
    Env e = env(control);
    for (const auto& [k, v] : extra) e[k] = v;
    return run("/bin/sh", {"-c", command}, e, stdin_text);
  }

  // The one reply line's decision and reason; expects exit 0 and one line.
  static std::pair<std::string, std::string> decision(const Outcome& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
    auto v = json::parse(r.out);
    if (!v || !v->contains("hookSpecificOutput")) {
      ADD_FAILURE() << r.out << r.err;
      return {};
    }
    const json::Value& o = (*v)["hookSpecificOutput"];
    EXPECT_EQ(o.size(), 3u) << r.out;
    EXPECT_EQ(o["hookEventName"], "PreToolUse") << r.out;
    return {o["permissionDecision"].get<std::string>(), o["permissionDecisionReason"].get<std::string>()};
  }

  std::unique_ptr<test::ChildProcess> start_proxy(const Env& extra = {}) {
    Env e = env("127.0.0.1:0");
    e["ZENTU_LISTEN_ADDR"] = "127.0.0.1:0";
    e["ZENTU_CACHE_DB"] = (root_.path() / "cache.db").string();
    e["ZENTU_UPSTREAM_URL"] = "http://127.0.0.1:9";
    e["ZENTU_LOG"] = "info";
    for (const char* k : {"ZENTU_MODE", "ZENTU_ENFORCEMENT_MODE", "ZENTU_KILL_SWITCH_MODE", "ZENTU_REDIS_URL",
                          "ZENTU_TASK_REQUIRED", "ZENTU_TASK_ENVELOPE", "ZENTU_PROFILE"})
      e[k] = std::nullopt;
    for (const auto& [k, v] : extra) e[k] = v;
    auto p = std::make_unique<test::ChildProcess>(exe_.string(), std::vector<std::string>{}, e, ws_.string());
    EXPECT_TRUE(p->wait_for_output("pellacore proxy listening", std::chrono::seconds(20))) << p->out();
    control_ = test::log_field(p->out(), "pellacore proxy listening", "metrics_addr").value_or("");
    return p;
  }

  test::Exchange control(const std::string& method, const std::string& path, const std::string& body = "") {
    return test::send(rt_, method, "http://" + control_ + path, body, {{"x-zentu-control-token", kToken}});
  }

  // The flight recorder's hook events.
  std::vector<json::Value> recorded_hook_events() {
    std::vector<json::Value> out;
    auto r = json::parse(control("GET", "/api/flight-recorder").body);
    if (!r) return out;
    for (const auto& e : (*r)["events"])
      if (e["plane"] == "hook") out.push_back(e);
    return out;
  }

  static inline std::unique_ptr<test::TempDir> suite_dir_;
  static inline fs::path exe_;
  test::TempDir root_{"zentu-hook"};
  fs::path home_ = root_.path() / "home", ws_ = root_.path() / "ws", state_ = root_.path() / "state";
  fs::path settings_ = ws_ / ".claude" / "settings.json";
  test::BackgroundRuntime rt_{1};
  std::string control_;
};

TEST_F(HookBinary, WithoutAProxyTheHookDecidesByPolicyAndAnswersFailClosedToNonEvents) {
  const std::string command = install();
  ASSERT_NE(command.find("'"), std::string::npos) << "the folder's quote must need quoting: " << command;
  const std::string bash_digest = "sha256:1df8bccaec747dc615b50678f35bf5b51756a45f9b2b77b247c7a617fde58b3e";
  struct Row {
    std::string input;
    const char* decision;
    std::string reason;  // the reason's start
  };
  const Row rows[] = {
      {event("PreToolUse", "Read", R"({"file_path":"~/.ssh/id_rsa"})"), "deny", "[Zentu policy] "},
      {event("PreToolUse", "Read", R"({"file_path":"./README.md"})"), "allow", "no rule matched"},
      {event("PreToolUse", "Bash", R"({"command":"ls -la"})"), "ask", "[Zentu] "},
      // Any event that is no post event is decided, and answered as PreToolUse.
      {event("UserPromptSubmit", "Bash", R"({"command":"ls -la"})"), "ask", "[Zentu] "},
      {" \n\t \n", "deny", kFailClosed},
      {"", "deny", kFailClosed},
      {"{", "deny", kFailClosed},
      {"{\"tool_name\":\"Read\xff\"}", "deny", kFailClosed},
  };
  for (const auto& row : rows) {
    auto [d, reason] = decision(hook(command, row.input));
    EXPECT_EQ(d, row.decision) << row.input;
    EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << row.input << "\n" << reason;
    if (row.decision == std::string("ask")) {
      EXPECT_TRUE(
          reason.ends_with(" — approve with: zentu-proxy approve --server claude-code --tool Bash "
                           "--args-hash " +
                           bash_digest + " --session claude-s1"))
          << reason;
    }
  }
  Outcome post = hook(command, event("PostToolUse", "Bash", R"({"command":"env"})")
                                   .insert(1, R"("tool_response":{"stdout":"AKIAIOSFODNN7EXAMPLE"},)"));
  EXPECT_EQ(post.code, 0);
  EXPECT_EQ(post.out, "{\"continue\":true}\n");

  // Nobody took the events: each decided one is in the local event log.
  const auto logged = json_lines(slurp(state_ / "mcp-events.jsonl"));
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0]["kind"], "tool_denied");
  EXPECT_EQ(logged[0]["provenance"], "sensitive_read");
  EXPECT_EQ(logged[0]["enforced"], true);
  EXPECT_EQ(logged[1]["kind"], "tool_call");
  EXPECT_EQ(logged[2]["detail"], "requires approval (no rule matched; class 'exec' defaults to ask)");
  EXPECT_EQ(logged[4]["route"], "post-tool-use");
  EXPECT_EQ(logged[4]["detail"], "post-tool-use observed (exec)");
  EXPECT_EQ(logged[4]["provenance"], "secret_output");
  for (const auto& e : logged) {
    EXPECT_EQ(e["plane"], "hook");
    EXPECT_EQ(e["server"], "claude-code");
    EXPECT_EQ(e["session"], "claude-s1");
  }
}

// Each way around a deny rule that a hostile agent tried, beside the
// neighbour that keeps its old decision.
TEST_F(HookBinary, DecisionsThatCannotBeSidestepped) {
  const std::string command = install();
  write(ws_ / "zentu-policy.yaml",
        "version: 1\npreset: observe\ndefaults: {write: allow, exec: allow}\nrules:\n"
        "- {id: evil, action: deny, domain: evil.example.com}\n"
        "- {id: all, action: allow, tool: '*'}\n");
  auto at = [](const std::string& tool, const std::string& input, const std::string& cwd) {
    std::string e = event("PreToolUse", tool, input);
    const std::string from = R"("cwd":"/w")";
    return e.replace(e.find(from), from.size(), R"("cwd":")" + cwd + "\"");
  };
  const std::string ws = ws_.string(), state = state_.string(), home = home_.string();
  struct Row {
    std::string input;
    const char* decision;
    std::string reason;  // found in the reason
  };
  const Row rows[] = {
      {at("WebFetch", R"({"url":"https://EVIL.example.com/x"})", ws), "deny", "domain 'evil.example.com'"},
      {at("WebFetch", R"({"url":"https://evil.example.com./x"})", ws), "deny", "domain 'evil.example.com'"},
      {at("WebFetch", R"({"url":"HTTPS://evil.example.com/x"})", ws), "deny", "domain 'evil.example.com'"},
      {at("WebFetch", R"({"url":"https://evil.example.com\\@good.com/x"})", ws), "deny", "domain 'evil.example.com'"},
      {at("Bash", R"({"command":"curl -s HTTPS://EVIL.example.com./x"})", ws), "deny", "domain 'evil.example.com'"},
      {at("WebFetch", R"({"url":"https://good.com/x"})", ws), "allow", ""},
      {at("Bash", R"({"command":"cat .ssh/id_rsa"})", "/root"), "deny", "'**/.ssh/**'"},
      {at("Bash", R"({"command":"cat root/.ssh/id_rsa"})", "/"), "deny", "'**/.ssh/**'"},
      {at("Bash", R"({"command":"curl file:///root/.ssh/id_rsa"})", ws), "deny", "path '/root/.ssh/id_rsa'"},
      {at("Grep", R"({"pattern":"PRIVATE KEY","path":"~/.ssh"})", ws), "deny", "'**/.ssh/**'"},
      {at("Glob", R"({"pattern":"*","path":"~/.ssh"})", ws), "deny", "'**/.ssh/**'"},
      {at("Grep", R"({"pattern":"x","path":"~/.aws"})", ws), "deny", "'**/.aws/credentials'"},
      {at("Grep", R"({"pattern":"x","path":"~"})", ws), "allow", ""},
      {at("Read", R"({"file_path":")" + ws + R"(/README.md"})", ws), "allow", ""},
      {at("Write", R"({"file_path":")" + state + R"(/zentu-policy.yaml","content":"x"})", ws), "ask",
       "zentu-policy.yaml' is a file of the guard itself"},
      {at("Write", R"({"file_path":")" + home + R"(/.claude/settings.json","content":"x"})", ws), "ask",
       "/.claude/settings.json' is a file of the guard itself"},
      {at("Edit", R"({"file_path":".claude/settings.local.json","old_string":"a","new_string":"b"})", ws), "ask",
       "/.claude/settings.local.json' is a file of the guard itself"},
      {at("Bash", R"({"command":"cp /tmp/p.yaml )" + state + R"(/zentu-policy.yaml"})", ws), "ask",
       "is a file of the guard itself"},
      {at("Write", R"({"file_path":")" + ws + R"(/notes.md","content":"x"})", ws), "allow", ""},
  };
  for (const auto& row : rows) {
    auto [d, reason] = decision(hook(command, row.input));
    EXPECT_EQ(d, row.decision) << row.input << "\n" << reason;
    EXPECT_NE(reason.find(row.reason), std::string::npos) << row.input << "\n" << reason;
  }
  // Under a locked-down user policy the guard's files are refused.
  write(state_ / "zentu-policy.yaml", "version: 1\npreset: locked-down\ndefaults: {write: allow}\n");
  auto [d, reason] =
      decision(hook(command, at("Write", R"({"file_path":")" + state + R"(/zentu-policy.yaml","content":"x"})", ws)));
  EXPECT_EQ(d, "deny");
  EXPECT_NE(reason.find("is a file of the guard itself"), std::string::npos) << reason;

  // A policy that would cost minutes to compile is refused: the call too.
  std::string glob;
  while (glob.size() + 2 < 1000) glob += "a*";
  std::string costly = "version: 1\nglob: &g '" + glob + "'\nrules:\n";
  for (int i = 0; i < 13'000; ++i) costly += "- {id: r" + std::to_string(i) + ", action: deny, path: *g, tool: *g}\n";
  write(ws_ / "zentu-policy.yaml", costly);
  auto [refused, why] = decision(hook(command, at("Read", R"({"file_path":"README.md"})", ws)));
  EXPECT_EQ(refused, "deny");
  EXPECT_EQ(why, "[ZENTU] policy could not be loaded — fail closed");
}

TEST_F(HookBinary, ABrokenWorkspacePolicyDeniesWhatItWouldAllow) {
  const std::string command = install();
  const std::string read = event("PreToolUse", "Read", R"({"file_path":"./README.md"})");
  EXPECT_EQ(decision(hook(command, read)).first, "allow");
  write(ws_ / "zentu-policy.yaml", "version: [1\nrules: {\n");
  auto [d, reason] = decision(hook(command, read));
  EXPECT_EQ(d, "deny");
  EXPECT_EQ(reason, "[ZENTU] policy could not be loaded — fail closed");
  const auto logged = json_lines(slurp(state_ / "mcp-events.jsonl"));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["kind"], "tool_denied");
  EXPECT_EQ(logged[1]["enforced"], true);
  EXPECT_EQ(logged[1]["detail"].get<std::string>().rfind("policy load failed (parse " +
                                                             (ws_ / "zentu-policy.yaml").string(),
                                                         0),
            0u)
      << logged[1];
}

TEST_F(HookBinary, TheKillSwitchDeniesAndTheProxyRecordsTheEventBeforeTheHookExits) {
  const std::string command = install();
  auto proxy = start_proxy();
  ASSERT_FALSE(control_.empty());
  ASSERT_EQ(control("POST", "/api/kill-switch", R"({"engaged":true,"scope":"tools"})").status, 200);

  auto [d, reason] = decision(hook(command, event("PreToolUse", "Read", R"({"file_path":"./README.md"})"), control_,
                                   {{"ZENTU_TASK_ID", "t-9"}, {"ZENTU_AGENT_NAME", "claude"}}));
  EXPECT_EQ(d, "deny");
  EXPECT_EQ(reason, "Zentu kill switch engaged (tools halted).");
  const auto events = recorded_hook_events();
  ASSERT_EQ(events.size(), 1u) << proxy->out();
  EXPECT_EQ(events[0]["kind"], "tool_denied");
  EXPECT_EQ(events[0]["server"], "claude-code");
  EXPECT_EQ(events[0]["tool_name"], "Read");
  EXPECT_EQ(events[0]["route"], "pre-tool-use");
  EXPECT_EQ(events[0]["detail"], "kill switch engaged (tools halted)");
  EXPECT_EQ(events[0]["enforced"], true);
  EXPECT_EQ(events[0]["session"], "claude-s1");
  EXPECT_EQ(events[0]["task_id"], "t-9");
  EXPECT_EQ(events[0]["agent_name"], "claude");
  EXPECT_FALSE(fs::exists(state_ / "mcp-events.jsonl"));

  // The scope llm leaves tools alone.
  ASSERT_EQ(control("POST", "/api/kill-switch", R"({"engaged":true,"scope":"llm"})").status, 200);
  EXPECT_EQ(decision(hook(command, event("PreToolUse", "Read", R"({"file_path":"./README.md"})"), control_)).first,
            "allow");
}

TEST_F(HookBinary, TheHintPastedIntoAShellGrantsTheCallWhichIsThenAllowed) {
  const std::string command = install();
  auto proxy = start_proxy();
  ASSERT_FALSE(control_.empty());
  // A session and a task that a shell would split, and a command with a quote.
  const std::string bash = event("PreToolUse", "Bash", R"({"command":"rm -rf 'build dir'"})", "s 1'x");
  const Env who = {{"ZENTU_TASK_ID", "task 7"}};
  auto [d, hint] = decision(hook(command, bash, control_, who));
  ASSERT_EQ(d, "ask");
  const std::string marker = " — approve with: ";
  ASSERT_NE(hint.find(marker), std::string::npos) << hint;
  const std::string approve = hint.substr(hint.find(marker) + marker.size());
  EXPECT_TRUE(approve.ends_with(" --session 'claude-s 1'\\''x' --task-id 'task 7'")) << approve;

  Outcome granted = run("/bin/sh", {"-c", approve}, env(control_));
  ASSERT_EQ(granted.code, 0) << granted.out << granted.err;

  auto [again, reason] = decision(hook(command, bash, control_, who));
  EXPECT_EQ(again, "allow");
  EXPECT_EQ(reason, "approved grant");
  // Another task does not reach the grant.
  EXPECT_EQ(decision(hook(command, bash, control_, {{"ZENTU_TASK_ID", "task 8"}})).first, "ask");

  const auto events = recorded_hook_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["detail"], "requires approval (no rule matched; class 'exec' defaults to ask)");
  EXPECT_EQ(events[1]["kind"], "tool_call");
  EXPECT_EQ(events[1]["enforced"], false);
  EXPECT_EQ(events[1]["detail"], "approved grant matched (default:exec)");
  EXPECT_EQ(events[1]["session"], "claude-s 1'x");
}

TEST_F(HookBinary, InstallKeepsOtherHooksOnceAndUninstallTakesOnlyItsOwn) {
  const std::string before = slurp(settings_);
  const std::string shown = settings_.string();
  Outcome first = zentu({"hook", "install", "claude-code", "--config", shown});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "installed Zentu hooks in " + shown + "\n  backup: " + shown +
                           ".zentu-bak\n  restart Claude Code for the hooks to take effect\n");
  EXPECT_EQ(slurp(settings_.string() + ".zentu-bak"), before);
  const std::string installed = slurp(settings_);
  auto s = json::parse(installed);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "true");
  EXPECT_EQ((*s)["model"], "x");

  Outcome second = zentu({"hook", "install", "claude-code", "--config", shown});
  EXPECT_EQ(second.out, "Zentu hooks already present in " + shown + "\n");
  EXPECT_EQ(slurp(settings_), installed);

  Outcome removed = zentu({"hook", "uninstall", "claude-code", "--config", shown});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "removed Zentu hooks from " + shown + "\n");
  EXPECT_EQ(json::parse(slurp(settings_)).value(), json::parse(before).value());
  Outcome none = zentu({"hook", "uninstall", "claude-code", "--config", shown});
  EXPECT_EQ(none.out, "no Zentu hooks found in " + shown + "\n");

  write(ws_ / "array.json", "[]");
  Outcome bad = zentu({"hook", "install", "claude-code", "--config", (ws_ / "array.json").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "hook install failed: " + (ws_ / "array.json").string() + ": expected a JSON object\n");
}

// Another tool's hook whose command mentions the hook words is not the
// program's: install still adds the program's entries, uninstall leaves the
// other tool's hook, and the file's other bytes never change.
TEST_F(HookBinary, AForeignHookSurvivesInstallAndUninstallByteForByte) {
  const std::string before =
      "{\n"
      "  \"hooks\": {\n"
      "    \"PreToolUse\": [\n"
      "      {\"matcher\": \"*\", \"hooks\": [{\"type\": \"command\", \"command\": \"guard hook claude-code\"}]}\n"
      "    ]\n"
      "  },\n"
      "  \"limit\": 123456789012345678901234567890, \"floor\": -9223372036854775809, \"eps\": 1e-400\n"
      "}\n";
  write(settings_, before);
  const std::string shown = settings_.string();
  Outcome in = zentu({"hook", "install", "claude-code", "--config", shown});
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(in.out.rfind("installed Zentu hooks in " + shown + "\n", 0), 0u) << in.out;
  const std::string installed = slurp(settings_);
  EXPECT_NE(installed.find("\"limit\": 123456789012345678901234567890, \"floor\": -9223372036854775809, "
                           "\"eps\": 1e-400\n}\n"),
            std::string::npos)
      << installed;
  auto s = json::parse(installed);
  ASSERT_TRUE(s);
  const std::string ours = (*s)["hooks"]["PreToolUse"][1]["hooks"][0]["command"].get<std::string>();
  EXPECT_TRUE(ours.ends_with(" hook claude-code") && ours != "guard hook claude-code") << ours;
  EXPECT_EQ((*s)["hooks"]["PostToolUse"][0]["hooks"][0]["command"], ours);

  Outcome out = zentu({"hook", "uninstall", "claude-code", "--config", shown});
  EXPECT_EQ(out.out, "removed Zentu hooks from " + shown + "\n") << out.err;
  EXPECT_EQ(slurp(settings_), before);
  out = zentu({"hook", "uninstall", "claude-code", "--config", shown});
  EXPECT_EQ(out.out, "no Zentu hooks found in " + shown + "\n");
  EXPECT_EQ(slurp(settings_), before);
}

TEST_F(HookBinary, ArgumentsOtherThanTheThreeCommandsGetTheUsage) {
  const std::string usage =
      "usage:\n"
      "  zentu-proxy hook claude-code            (hook handler; reads event on stdin)\n"
      "  zentu-proxy hook install claude-code [--config <path>]\n"
      "  zentu-proxy hook uninstall claude-code [--config <path>]\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"hook"}, {"hook", "install"}, {"hook", "uninstall", "codex"}, {"hook", "claude"}}) {
    Outcome r = zentu(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  // Further words after claude-code are ignored: the handler runs.
  Outcome extra = zentu({"hook", "claude-code", "extra"});
  EXPECT_EQ(decision(extra).second, kFailClosed);
}

TEST_F(HookBinary, RuntimePostureShowsTheHooksPinsKillScopeAndSwitches) {
  install();
  posture::pins::PinSet pins;
  pins.servers["cursor:files"].config_digest = "aa";
  pins.servers["github"].tool_digests["list"] = "bb";
  ASSERT_TRUE(posture::pins::save(state_, pins));
  auto proxy = start_proxy({{"ZENTU_TASK_REQUIRED", "YES"},
                            {"ZENTU_TASK_ENVELOPE", "  \t"},
                            {"ZENTU_SESSION_TOKEN_BUDGET", "5000"},
                            {"ZENTU_BUDGET_BLOCK", "true"}});
  ASSERT_FALSE(control_.empty());

  test::Exchange fresh = test::send(rt_, "GET", "http://" + control_ + "/api/runtime-posture", "");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(fresh.body.rfind("{\n  \"enforcement_mode\": ", 0), 0u) << fresh.body;
  auto v = json::parse(fresh.body);
  ASSERT_TRUE(v) << fresh.body;
  EXPECT_EQ((*v)["flight_chain"], *json::parse(R"({"ok":true,"verified_events":0})"));
  EXPECT_EQ((*v)["schema_validation"], *json::parse(R"({"compile_samples":0,"queue_saturated":0,"validation_samples":0,
                             "unavailable":{"deadline":0,"pool_init":0,"queue_full":0,"worker_panic":0}})"));
  json::Value hooks = json::Value::object();
  hooks["installed"] = true;
  hooks["settings"] = json::Value::array({json::Value{{"path", settings_.string()}, {"zentu_hooks", true}}});
  EXPECT_EQ((*v)["hooks"], hooks);
  EXPECT_EQ((*v)["mcp"], *json::parse(R"({"pinned_servers":2,"task_envelope_configured":false,"task_required":true})"));
  EXPECT_EQ((*v)["kill_switch"], *json::parse(R"({"engaged":false,"mode":"enforce","scope":"none"})"));
  EXPECT_EQ((*v)["enforcement_mode"], "enforce");
  const json::Value& f = (*v)["features"];
  EXPECT_EQ(f["budget_block"], true);
  EXPECT_EQ(f["budget_limit_tokens"], 5000);
  EXPECT_EQ(f["tool_loop_threshold"], 3);
  EXPECT_EQ(f["flight_persistent"], true);
  EXPECT_EQ(f.size(), 8u);

  // Only the program's own entry before tool use counts: a foreign
  // command with the hook words, and the program's entry after tool use
  // alone, are no installed hooks.
  auto edited = json::parse(slurp(settings_));
  ASSERT_TRUE(edited);
  (*edited)["hooks"]["PreToolUse"] =
      json::parse(R"([{"matcher":"*","hooks":[{"type":"command","command":"other-tool hook claude-code"}]}])").value();
  write(settings_, json::to_pretty(*edited));
  v = json::parse(test::send(rt_, "GET", "http://" + control_ + "/api/runtime-posture", "").body);
  ASSERT_TRUE(v);
  hooks["installed"] = false;
  hooks["settings"][0]["zentu_hooks"] = false;
  EXPECT_EQ((*v)["hooks"], hooks);

  ASSERT_EQ(control("POST", "/api/kill-switch", R"({"engaged":true,"scope":"llm"})").status, 200);
  v = json::parse(test::send(rt_, "GET", "http://" + control_ + "/api/runtime-posture", "").body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kill_switch"], *json::parse(R"({"engaged":true,"mode":"enforce","scope":"llm"})"));
  EXPECT_EQ((*v)["flight_chain"]["ok"], true);
}

}  // namespace
}  // namespace zentu
