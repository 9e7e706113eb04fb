// The wrapper's governance state: construction, the request gate and its
// allow-list, the mode, decision events, and the kill-switch poller against
// a scripted control listener with a real child to signal.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "control_mock.hpp"
#include "mcp/child.hpp"
#include "mcp/wrap.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"

namespace zentu::mcp::wrap {
namespace {

using flight_recorder::FlightKind;
using test::BackgroundRuntime;
using test::ControlMock;
using test::run_on;

// Unwraps the parse result without a check, so it suits only text known to be JSON.
json::Value js(std::string_view text) { return json::parse(text).value(); }

TEST(MethodAllowlist, ListedAndPrefixedMethodsPass) {
  // The bare "notifications/" and "tasks/" pass too, so a prefix match accepts an empty remainder.
  for (const char* m : {"ping", "initialize", "tools/list", "tools/call", "prompts/list", "prompts/get",
                        "resources/list", "resources/read", "resources/templates/list", "resources/subscribe",
                        "resources/unsubscribe", "completion/complete", "logging/setLevel", "server/discover",
                        "notifications/initialized", "notifications/", "tasks/get", "tasks/"})
    EXPECT_EQ(check_method_allowlist(m), std::nullopt) << m;
  // Near misses: a dot for the slash, another case, a trailing space, a prefix without its slash.
  // Nothing is trimmed or folded before the match.
  for (const char* m : {"prompts/create", "server.discover", "Ping", "tools/list ", "", "notifications", "tasks",
                        "sampling/createMessage", "Notifications/x", "elicitation/create"})
    EXPECT_NE(check_method_allowlist(m), std::nullopt) << m;
  // Code and text are compared as one value, so a change of wording in the refusal fails here as
  // well.
  EXPECT_EQ(check_method_allowlist("prompts/create"), (Refusal{-32001,
                                                               "[ZENTU] MCP method 'prompts/create' is not allowlisted "
                                                               "by mcp-wrap; only "
                                                               "initialize/server.discover/ping/tools/resources/"
                                                               "prompts/completion/logging/tasks and "
                                                               "notifications are relayed"}));
}

TEST(CacheableMethods, SixListingMethods) {
  for (const char* m : {"tools/list", "prompts/list", "resources/list", "resources/read", "resources/templates/list",
                        "server/discover"})
    EXPECT_TRUE(is_cacheable_method(m)) << m;
  // Relayed does not mean cacheable: tools/call, prompts/get, resources/subscribe and ping pass
  // the allow-list above but are refused here.
  for (const char* m : {"tools/call", "prompts/get", "resources/subscribe", "ping", "Tools/list", ""})
    EXPECT_FALSE(is_cacheable_method(m)) << m;
}

TEST(WrapperMode, FromTheEnvironment) {
  using M = zentu_types::mode::EnforcementMode;
  // A nullopt column leaves its variable unset, which is distinct from setting it to "".
  // ZENTU_MODE decides when it holds more than blanks: "OBSERVE " beats "enforce" after trimming
  // and case folding, while " \t" lets "audit" from the second variable through. An unknown word
  // such as "whatever" gives Enforce and does not fall back to the second variable.
  struct Case {
    std::optional<std::string> mode, enforcement_mode;
    M expected;
  } cases[] = {
      {std::nullopt, std::nullopt, M::Enforce}, {" \t", "audit", M::Audit},
      {"OBSERVE ", "enforce", M::Audit},        {"off", std::nullopt, M::Disabled},
      {std::nullopt, "disabled", M::Disabled},  {"", "", M::Enforce},
      {"whatever", "audit", M::Enforce},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since a nullopt column relies on the variable being absent, not
    // left over from the row before.
    test::EnvGuard env;
    if (c.mode) env.set("ZENTU_MODE", *c.mode);
    if (c.enforcement_mode) env.set("ZENTU_ENFORCEMENT_MODE", *c.enforcement_mode);
    EXPECT_EQ(mode_from_env(), c.expected) << c.mode.value_or("-") << "/" << c.enforcement_mode.value_or("-");
  }
}

TEST(WrapperStart, DetailNamesPresetAndTransport) {
  EXPECT_EQ(start_detail("developer", false), "mcp-wrap started (policy preset: developer, mode: stdio)");
  EXPECT_EQ(start_detail("locked-down", true), "mcp-wrap started (policy preset: locked-down, mode: http)");
}

// Two runtimes keep the sides apart: the mock listener runs on server_rt and the code under test
// on rt, so waiting for work on rt does not hold up the listener. Member order matters, because
// destruction runs backwards: rt goes first, then control, then the server_rt that control was
// built on.
struct GovernanceFixture : ::testing::Test {
  test::EnvGuard env;
  test::TempDir dir;
  BackgroundRuntime server_rt{1};
  ControlMock control{server_rt};
  BackgroundRuntime rt{1};

  // Creates the working directory but only names the state directory; a test that wants a file in
  // there has to create it first.
  WrapArgs args(const std::string& name = "fs") {
    WrapArgs a;
    a.name = name;
    a.session = "sess";
    a.state_dir = dir.file("state");
    a.cwd = dir.file("work");
    std::filesystem::create_directories(a.cwd);
    return a;
  }
  // Points the wrapper at the mock listener just before construction. Tests set further variables,
  // such as ZENTU_MODE, before they call this.
  util::Result<std::shared_ptr<Governance>, std::string> create(const WrapArgs& a) {
    env.set("ZENTU_METRICS_ADDR", control.address());
    env.set("ZENTU_CONTROL_TOKEN", "tok");
    return Governance::create(a, rt.executor());
  }
  // The events the control listener received, in the order they arrived.
  std::vector<json::Value> events() {
    std::vector<json::Value> out;
    for (const auto& s : control.seen("/api/mcp-event")) out.push_back(js(s.body));
    return out;
  }
  // Events reach the listener asynchronously, so this has to run before events() is read;
  // otherwise a count could be taken too early.
  void settle(const Governance& g) { run_on(rt, g.reporter.drain(std::chrono::seconds(10))); }
};

// With no policy file in the state directory the preset is "developer". Audit mode turns enforce
// off but leaves the governance active, and the agent name loses its surrounding blanks.
TEST_F(GovernanceFixture, BuiltFromPolicyModeGateAndIdentity) {
  env.set("ZENTU_MODE", "audit");
  env.set("ZENTU_AGENT_NAME", " coder ");
  auto g = create(args());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->server, "fs");
  EXPECT_EQ((*g)->policy.preset(), "developer");
  EXPECT_EQ((*g)->session(), "sess");
  EXPECT_FALSE((*g)->enforce);
  EXPECT_TRUE((*g)->active);
  EXPECT_FALSE((*g)->kill_switch.load());
  EXPECT_EQ((*g)->identity.process().agent_name, "coder");
  EXPECT_EQ((*g)->reporter.events_path(), std::filesystem::path(dir.file("state")) / "mcp-events.jsonl");
}

TEST_F(GovernanceFixture, ConstructionErrors) {
  {
    auto a = args();
    // An ofstream does not create directories, and opening the policy file would fail silently
    // without this one.
    std::filesystem::create_directories(a.state_dir);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // create() looks for it.
    std::ofstream(a.state_dir + "/zentu-policy.yaml") << "version: 99\n";
    auto g = create(a);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().find("version"), std::string::npos) << g.error();
  }
  env.set("ZENTU_TASK_REQUIRED", "true");
  auto clean = args();
  // A fresh state directory keeps the bad policy file above from failing construction before the
  // task settings are checked.
  clean.state_dir = dir.file("clean");
  auto g = create(clean);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "ZENTU_TASK_REQUIRED is set but ZENTU_TASK_ENVELOPE / ZENTU_TRUST_STORE are missing");
}

TEST_F(GovernanceFixture, KillSwitchComesFirstForEveryMethod) {
  auto g = create(args()).value();
  // The switch is tested before the allow-list: "prompts/create" gets -32050 while it is engaged
  // and -32001 once it is released. Handshake, ping and notifications are held back too.
  const Refusal halted{-32050, "[ZENTU KILL SWITCH] tool execution halted by operator"};
  g->kill_switch = true;
  for (const char* m : {"initialize", "ping", "tools/call", "prompts/create", "notifications/initialized"})
    EXPECT_EQ(g->gate_request(m), halted) << m;
  g->kill_switch = false;
  EXPECT_EQ(g->gate_request("initialize"), std::nullopt);
  EXPECT_EQ(g->gate_request("prompts/create")->code, -32001);
}

TEST_F(GovernanceFixture, DecisionEvents) {
  auto g = create(args()).value();
  identity_ctx::IdentityContext who;
  who.task_id = "task-9";
  who.agent_instance = "i-1";
  trace::TraceContext trace;
  trace.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  trace.parent_span_id = "00f067aa0ba902b7";
  auto e = g->decision_event(FlightKind::ToolDenied, "write", "denied by r1 (why)", true, "destructive", "r1", "deny",
                             trace, who);
  const std::string revision = g->policy.revision();
  // The decision id is the SHA-256 of exactly this text: compact JSON with its keys in
  // alphabetical order. Another key, order or spacing would change every id.
  const std::string fingerprint =
      R"x({"detail":"denied by r1 (why)","kind":"tool_denied","policy_revision":")x" + revision +
      R"x(","reason_code":"deny","rule_id":"r1","server":"fs","session":"sess","tool":"write"})x";
  // The whole object is compared, so an extra field fails the test. Empty identity fields appear
  // as "" instead of being left out, span_id takes the parent span, and the session is in the
  // hashed text but not among these fields.
  json::Value expected = {
      {"plane", "mcp"},
      {"kind", "tool_denied"},
      {"server", "fs"},
      {"tool_name", "write"},
      {"route", "mcp-wrap"},
      {"detail", "denied by r1 (why)"},
      {"enforced", true},
      {"provenance", "destructive"},
      {"rule_id", "r1"},
      {"policy_revision", revision},
      {"decision_id", util::crypto::sha256_hex(fingerprint)},
      {"trace_id", trace.trace_id},
      {"span_id", trace.parent_span_id},
      {"task_id", "task-9"},
      {"parent_task_id", ""},
      {"principal_subject", ""},
      {"principal_issuer", ""},
      {"agent_name", ""},
      {"agent_instance", "i-1"},
  };
  EXPECT_EQ(e, expected);
  // The same inputs give the same id; the reason code alone changes it, and
  // is carried nowhere else.
  auto again = g->decision_event(FlightKind::ToolDenied, "write", "denied by r1 (why)", true, "x", "r1", "deny",
                                 trace::TraceContext{}, identity_ctx::IdentityContext{});
  auto other = g->decision_event(FlightKind::ToolDenied, "write", "denied by r1 (why)", true, "destructive", "r1",
                                 "ask", trace, who);
  // The second event has another provenance and blank trace and identity, so equal ids show that
  // none of these enters the hash.
  EXPECT_EQ(again["decision_id"], e["decision_id"]);
  EXPECT_NE(other["decision_id"], e["decision_id"]);
  other.erase("decision_id");
  e.erase("decision_id");
  EXPECT_EQ(other, e);
}

TEST_F(GovernanceFixture, EventsArePostedWithTheSession) {
  env.set("ZENTU_AGENT_NAME", "coder");
  auto g = create(args()).value();
  // The pointer is a parameter because parameters are copied into the coroutine frame; a capture
  // would live in the lambda object, which is a temporary here.
  run_on(rt, [](std::shared_ptr<Governance> g) -> http::Task<void> {
    g->event(FlightKind::ToolDiscovery, "", "mcp-wrap started (policy preset: developer, mode: stdio)", false);
    co_return;
  }(g));
  settle(*g);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["session"], "sess");
  // No identity is passed to event(), yet the name set in the environment is carried along.
  EXPECT_EQ(got[0]["agent_name"], "coder");
  EXPECT_EQ(got[0]["kind"], "tool_discovery");
  EXPECT_EQ(got[0]["enforced"], false);
  EXPECT_EQ(got[0]["rule_id"], "");
}

// A child that notes each SIGTERM it receives in a file and keeps running.
struct TermCounter {
  // The shell runs a trap only after its foreground command ends, so the short sleep bounds the
  // delay before a mark is written. The path sits inside single quotes and must not contain one.
  explicit TermCounter(const std::string& file)
      : child(ChildProcess::spawn({"sh", "-c",
                                   "trap 'echo term >> " + file + "' TERM; echo ready > " + file +
                                       ".ready; while :; do sleep 0.02; done"})
                  .value()) {
    // Until the shell has set its trap, a SIGTERM would end it.
    while (!std::filesystem::exists(file + ".ready")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TermCounter() {
    // SIGKILL cannot be trapped, so it ends the loop that survives SIGTERM; reaping afterwards
    // leaves no zombie.
    child->signal(SIGKILL);
    while (!child->try_reap()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::shared_ptr<ChildProcess> child;
};

// A missing file counts as 0 lines, which is the state before the first SIGTERM.
std::size_t lines_in(const std::string& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST_F(GovernanceFixture, KillSwitchPollsFollowTheProxy) {
  auto g = create(args()).value();
  const std::string marks = dir.file("terms");
  TermCounter term(marks);
  // Declared outside the lambda so that one value spans all polls.
  bool engaged = false;
  auto poll = [&](const char* body) {
    control.answer("/api/kill-switch", {200, body});
    run_on(rt, poll_kill_switch(*g, term.child.get(), engaged));
  };
  // The events and terms columns are running totals, not counts per step. The "llm" step clears
  // the flag without an event, so the "all" step after it is a new engagement and raises both from
  // 2 to 3.
  struct Step {
    const char* body;
    bool flag;
    std::size_t events, terms;
  } steps[] = {
      {R"({"engaged":true,"scope":"ALL "})", true, 1, 1},
      {R"({"engaged":true,"scope":"tools"})", true, 1, 1},  // already reported
      {R"({"engaged":true})", true, 1, 1},                  // no scope: nothing changes
      {"not json", true, 1, 1},
      {R"({"engaged":false,"scope":"none"})", false, 1, 1},
      {R"({"engaged":true,"scope":"tools"})", true, 2, 2},  // a new engagement
      {R"({"engaged":true,"scope":"llm"})", false, 2, 2},   // model calls only
      {R"({"engaged":true,"scope":"all"})", true, 3, 3},
  };
  for (const auto& s : steps) {
    poll(s.body);
    EXPECT_EQ(g->kill_switch.load(), s.flag) << s.body;
    settle(*g);
    EXPECT_EQ(events().size(), s.events) << s.body;
    // The shell writes its mark some time after the signal, so this waits up to about 2 s (200
    // tries of 10 ms) and stops as soon as the total is reached.
    for (int i = 0; i < 200 && lines_in(marks) < s.terms; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lines_in(marks), s.terms) << s.body;
  }
  auto got = events();
  // The first reply said "ALL ", so the scope is trimmed and lowercased before it is reported.
  EXPECT_EQ(got[0]["detail"], "kill switch (scope all) reached action plane");
  EXPECT_EQ(got[1]["detail"], "kill switch (scope tools) reached action plane");
  for (const auto& e : got) {
    EXPECT_EQ(e["kind"], "kill_switch");
    EXPECT_EQ(e["enforced"], true);
    EXPECT_EQ(e["tool_name"], "");
  }
  // Polls ask without the token.
  EXPECT_FALSE(control.seen("/api/kill-switch").back().headers.contains("x-zentu-control-token"));
}

TEST(ChildProcessHandle, NeverSignalsOnceReaped) {
  auto child = ChildProcess::spawn({"true"}).value();
  while (!child->try_reap()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(child->running());
  // After reaping, the system may give the same pid to another process, so the handle has to
  // refuse the signal and return false.
  EXPECT_FALSE(child->signal(SIGTERM));
  // A program that cannot be executed is an error of spawn itself, with the system's text, not a
  // child that starts and then exits.
  auto missing = ChildProcess::spawn({"/nonexistent/zentu-test-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace zentu::mcp::wrap
