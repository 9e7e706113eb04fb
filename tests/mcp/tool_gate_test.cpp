// The tool-call gate and the tools/list processing in process, against a
// scripted control listener: the order of the checks and what each mode
// does with them, the tables a listing leaves, and the risk labels and
// refusal texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control_mock.hpp"
#include "mcp/tool_gate.hpp"
#include "mcp/wrap.hpp"
#include "policy/features.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::wrap {
namespace {

using test::BackgroundRuntime;
using test::ControlMock;
using test::run_on;
using zentu_schema::validate::SchemaVerdict;
using M = zentu_types::mode::EnforcementMode;

json::Value js(std::string_view text) { return json::parse(text).value(); }

TEST(SignalTokens, FromClassPathsAndSecrets) {
  struct Case {
    std::string tool;
    std::vector<std::string> paths;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"fetch_url", {}, R"({"url":"https://example.com"})", "network_egress,untrusted_web"},
      {"delete_file", {"/home/u/.ssh/id_rsa", "/home/u/.env"}, "{}", "destructive,sensitive_read"},
      // The class and the arguments both say credential: one label.
      {"store_password", {}, R"({"key":"AKIAIOSFODNN7EXAMPLE"})", "credential_input"},
      {"read_file", {"/tmp/notes.txt"}, R"({"path":"/tmp/notes.txt"})", ""},
      {"run_shell", {}, "{}", ""},
  };
  for (const auto& c : cases) {
    policy::PolicyContext context;
    context.tool = c.tool;
    context.tool_class = policy::classify_tool(c.tool);
    context.paths = c.paths;
    EXPECT_EQ(signal_tokens(context, c.arguments), c.expected) << c.tool;
  }
}

TEST(SchemaVerdicts, AdjustedToTheMode) {
  struct Case {
    SchemaVerdict in;
    SchemaVerdict enforcing, otherwise;
  } cases[] = {
      {SchemaVerdict::WouldDeny, SchemaVerdict::Denied, SchemaVerdict::WouldDeny},
      {SchemaVerdict::Denied, SchemaVerdict::Denied, SchemaVerdict::WouldDeny},
      {SchemaVerdict::WouldQuarantine, SchemaVerdict::Quarantined, SchemaVerdict::WouldQuarantine},
      {SchemaVerdict::Quarantined, SchemaVerdict::Quarantined, SchemaVerdict::WouldQuarantine},
      {SchemaVerdict::ValidationUnavailable, SchemaVerdict::ValidationUnavailable,
       SchemaVerdict::ValidationUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_for_mode(c.in, true), c.enforcing) << debug_name(c.in);
    EXPECT_EQ(verdict_for_mode(c.in, false), c.otherwise) << debug_name(c.in);
  }
}

TEST(RefusalTexts, NameTheCommandToRun) {
  EXPECT_EQ(approval_message({.tool = "echo_text",
                              .reason = "why",
                              .server = "fs",
                              .args_hash = "sha256:ab",
                              .schema_digest = "",
                              .task_id = ""}),
            "[ZENTU APPROVAL REQUIRED] 'echo_text' needs approval (why). Grant it with: zentu-proxy approve --server "
            "fs "
            "--tool echo_text --args-hash sha256:ab");
  // Words a shell would read otherwise are quoted in the command only.
  EXPECT_EQ(approval_message({.tool = "say it",
                              .reason = "r",
                              .server = "my-srv.v2",
                              .args_hash = "sha256:ab",
                              .schema_digest = "sha256:cd",
                              .task_id = "t'1"}),
            "[ZENTU APPROVAL REQUIRED] 'say it' needs approval (r). Grant it with: zentu-proxy approve --server "
            "my-srv.v2 --tool 'say it' --args-hash sha256:ab --schema-digest sha256:cd --task-id 't'\\''1'");
  EXPECT_EQ(quarantine_message("read_file", "a;b"),
            "[ZENTU QUARANTINE] tool 'read_file' metadata changed after approval. Review it, then run: zentu-proxy mcp "
            "repin --server 'a;b'");
}

constexpr const char* kEcho = R"({"name":"echo_text","description":"echo","inputSchema":{"type":"object",
  "properties":{"text":{"type":"string","maxLength":5}},"required":["text"],"additionalProperties":false}})";
constexpr const char* kRead = R"({"name":"read_file","description":"read","inputSchema":{"type":"object",
  "properties":{"path":{"type":"string"}}}})";
constexpr const char* kDynamic = R"({"name":"dyn_tool","inputSchema":{"type":"object","$dynamicRef":"#x"}})";
constexpr const char* kBare = R"({"name":"bare_tool","description":"no schema"})";
constexpr const char* kNumbered = R"({"name":7,"inputSchema":{"type":"object"}})";

json::Value listing(std::initializer_list<const char*> tools) {
  json::Value reply = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"result", {{"tools", json::Value::array()}, {"nextCursor", "c"}}}};
  for (const char* t : tools) reply["result"]["tools"].push_back(js(t));
  return reply;
}

std::vector<std::string> names(const json::Value& reply) {
  std::vector<std::string> out;
  for (const auto& t : reply["result"]["tools"]) out.push_back(t["name"]);
  return out;
}

struct ToolGateFixture : ::testing::Test {
  test::EnvGuard env;
  test::TempDir dir{"zentu-tool-gate"};
  BackgroundRuntime server_rt{1};
  ControlMock control{server_rt};
  BackgroundRuntime rt{1};

  ToolGateFixture() {
    env.set("ZENTU_METRICS_ADDR", control.address());
    env.set("ZENTU_CONTROL_TOKEN", "tok");
  }

  std::shared_ptr<Governance> make(M mode, bool task_required = false) {
    const std::string state = dir.file("state-" + std::to_string(made_++));
    identity_ctx::IdentityContext who;
    who.agent_name = "coder";
    return std::make_shared<Governance>("fs", policy::load_policy(std::nullopt, std::nullopt).value(), state,
                                        report::Reporter::create(rt.executor(), state, "sess-" + std::to_string(made_)),
                                        identity_ctx::AgentIdentity(who, std::nullopt),
                                        task_gate::TaskGate::off(task_required), mode);
  }
  std::optional<Refusal> gate(Governance& g, const json::Value& message) {
    return run_on(rt, g.gate_tool_call(message));
  }
  static json::Value call(const std::string& tool, json::Value arguments, json::Value meta = nullptr) {
    json::Value params = {{"name", tool}, {"arguments", std::move(arguments)}};
    if (!meta.is_null()) params["_meta"] = std::move(meta);
    return {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"}, {"params", std::move(params)}};
  }
  // The events of `g`'s session posted so far, once delivered.
  std::vector<json::Value> events(const Governance& g) {
    run_on(rt, g.reporter.drain(std::chrono::seconds(10)));
    std::vector<json::Value> out;
    for (const auto& s : control.seen("/api/mcp-event"))
      if (auto e = js(s.body); e["session"] == g.session()) out.push_back(std::move(e));
    return out;
  }

  int made_ = 0;
};

// One row: a mode, a call after the fixture's listing, and what comes out.
struct GateRow {
  const char* row;
  M mode;
  json::Value message;
  std::optional<Refusal> refusal;
  std::string detail;  // the event the row is about
  bool enforced;
};

TEST_F(ToolGateFixture, ChecksInOrderAndByMode) {
  // {"text":"…"} is 11 bytes around the text.
  const std::string at_limit(1048576 - 11, 'x');
  const std::string over_limit(1048576 - 11 + 1, 'x');
  const Refusal oversized{-32602, "[ZENTU SCHEMA] arguments oversized"};
  const Refusal too_long{-32602, "[ZENTU SCHEMA] arguments rejected: $/text: constraint failed (maxLength)"};
  const std::string quarantine_text = quarantine_message("bare_tool", "fs");
  const GateRow rows[] = {
      {"over the size limit, enforcing", M::Enforce, call("read_file", {{"path", over_limit}}), oversized,
       "schema:arguments_oversized", true},
      {"over the size limit, auditing", M::Audit, call("read_file", {{"path", over_limit}}), std::nullopt,
       "schema:arguments_oversized", false},
      {"at the size limit: the schema speaks", M::Enforce, call("echo_text", {{"text", at_limit}}),
       Refusal{-32602,
               "[ZENTU SCHEMA] arguments rejected: $: limit_exceeded:individual_string 1048565 > 262144 (limit)"},
       "schema:InvalidParameters: $: limit_exceeded:individual_string 1048565 > 262144 (limit)", true},
      {"schema refusal, enforcing", M::Enforce, call("echo_text", {{"text", "toolong"}}), too_long,
       "schema:Denied: $/text: constraint failed (maxLength)", true},
      {"schema refusal, auditing: reported, then the policy asks", M::Audit, call("echo_text", {{"text", "toolong"}}),
       Refusal{-32001, ""}, "schema:WouldDeny: $/text: constraint failed (maxLength)", false},
      {"schema refusal, disabled", M::Disabled, call("echo_text", {{"text", "toolong"}}), Refusal{-32001, ""},
       "schema:WouldDeny: $/text: constraint failed (maxLength)", false},
      {"schema not admitted, auditing", M::Audit, call("dyn_tool", json::Value::object()), Refusal{-32001, ""},
       "schema:validation_unavailable (not admitted)", false},
      {"quarantined, auditing", M::Audit, call("bare_tool", json::Value::object()), Refusal{-32001, ""},
       "tool metadata drifted from approved baseline (quarantined)", true},
      {"policy deny, disabled", M::Disabled, call("read_file", {{"path", "/home/u/.ssh/id_rsa"}}),
       Refusal{-32001,
               "[ZENTU POLICY] denied by rule 'deny-ssh-keys': path '/home/u/.ssh/id_rsa' matches '**/.ssh/**' "
               "\xE2\x80\x94 SSH private key material must never enter agent context"},
       "denied by deny-ssh-keys (path '/home/u/.ssh/id_rsa' matches '**/.ssh/**' \xE2\x80\x94 SSH private key "
       "material must never enter agent context)",
       true},
      {"a call without a name", M::Enforce,
       js(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"path":"/tmp/a"}}})"),
       Refusal{-32001, ""}, "", true},
  };
  for (const auto& r : rows) {
    auto g = make(r.mode);
    json::Value reply = listing({kEcho, kRead, kDynamic, kBare});
    g->process_tools_list_response(reply);
    // As a listing that found it drifted would leave it.
    g->quarantined.lock()->insert("bare_tool");
    const auto got = gate(*g, r.message);
    ASSERT_EQ(got.has_value(), r.refusal.has_value()) << r.row << (got ? ": " + got->message : "");
    if (got) {
      EXPECT_EQ(got->code, r.refusal->code) << r.row;
      if (!r.refusal->message.empty()) {
        EXPECT_EQ(got->message, r.refusal->message) << r.row;
      }
    }
    if (std::string(r.row) == "quarantined, auditing") {
      EXPECT_EQ(got->message, quarantine_text);
    }
    if (r.detail.empty()) continue;
    bool seen = false;
    for (const auto& e : events(*g))
      if (e["detail"] == r.detail) {
        seen = true;
        EXPECT_EQ(e["enforced"], r.enforced) << r.row;
      }
    EXPECT_TRUE(seen) << r.row << ": no event " << r.detail;
  }
}

TEST_F(ToolGateFixture, ArgumentsAreAnObjectOrAbsent) {
  // No root "type":"object": the schema alone would take any non-object.
  constexpr const char* kLoose =
      R"({"name":"loose","inputSchema":{"properties":{"a":{"type":"string"}},"required":["a"]}})";
  const Refusal not_object{-32602, "[ZENTU SCHEMA] arguments must be an object"};
  const json::Value without_arguments =
      js(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"loose"}})");
  for (M mode : {M::Enforce, M::Audit, M::Disabled}) {
    for (const char* text : {"null", R"(["../etc/passwd"])", R"("x")", "5", "true"}) {
      auto g = make(mode);
      json::Value reply = listing({kLoose});
      g->process_tools_list_response(reply);
      const auto got = gate(*g, call("loose", js(text)));
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, not_object) << text;
      bool seen = false;
      for (const auto& e : events(*g))
        if (e["detail"] == "schema:arguments_not_object") {
          seen = true;
          EXPECT_EQ(e["enforced"], true);
        }
      EXPECT_TRUE(seen) << text;
    }
    // Absent arguments are the empty object, which this schema refuses
    // (it would pass null).
    auto g = make(mode);
    json::Value reply = listing({kLoose});
    g->process_tools_list_response(reply);
    const auto got = gate(*g, without_arguments);
    if (mode == M::Enforce) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (Refusal{-32602, "[ZENTU SCHEMA] arguments rejected: $: constraint failed (required)"}));
    } else {
      EXPECT_TRUE(!got || got->code != -32602);
      bool seen = false;
      for (const auto& e : events(*g))
        seen = seen || e["detail"] == "schema:WouldDeny: $: constraint failed (required)";
      EXPECT_TRUE(seen);
    }
  }
}

TEST_F(ToolGateFixture, RecordedSchemaErrorsCarryNoSecretsFromKeys) {
  constexpr const char* kTyped =
      R"({"name":"typed","inputSchema":{"type":"object","additionalProperties":{"type":"string"}}})";
  auto g = make(M::Enforce);
  json::Value reply = listing({kTyped});
  g->process_tools_list_response(reply);
  const auto got = gate(*g, call("typed", {{"AKIAIOSFODNN7EXAMPLE", 1}}));
  // The caller sees its own key; the record does not.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "[ZENTU SCHEMA] arguments rejected: $/AKIAIOSFODNN7EXAMPLE: constraint failed (type)");
  bool seen = false;
  for (const auto& e : events(*g)) {
    const std::string detail = e["detail"];
    if (!detail.starts_with("schema:Denied")) continue;
    seen = true;
    EXPECT_EQ(detail.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << detail;
    EXPECT_NE(detail.find("[REDACTED_SECRET_1]"), std::string::npos) << detail;
  }
  EXPECT_TRUE(seen);
}

TEST_F(ToolGateFixture, KillSwitchAndQuarantineAcrossModes) {
  for (M mode : {M::Enforce, M::Audit, M::Disabled}) {
    auto g = make(mode);
    g->quarantined.lock()->insert("read_file");
    const auto quarantined = gate(*g, call("read_file", {{"path", "/tmp/a"}}));
    if (mode == M::Disabled) EXPECT_EQ(quarantined, std::nullopt);
    else EXPECT_EQ(quarantined, (Refusal{-32001, quarantine_message("read_file", "fs")}));
    g->kill_switch = true;
    EXPECT_EQ(gate(*g, call("read_file", {{"path", "/tmp/a"}})), (Refusal{-32050, std::string(kKillSwitchMessage)}));
  }
}

TEST_F(ToolGateFixture, TaskEnvelopeRefusesOnlyWhenEnforcing) {
  auto enforcing = make(M::Enforce, true);
  EXPECT_EQ(gate(*enforcing, call("read_file", {{"path", "/tmp/a"}})), (Refusal{-32001, "[ZENTU TASK] task_missing"}));
  auto auditing = make(M::Audit, true);
  const json::Value meta = {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  EXPECT_EQ(gate(*auditing, call("read_file", {{"path", "/tmp/a"}}, meta)), std::nullopt);
  bool seen = false;
  for (const auto& e : events(*auditing))
    if (e["detail"] == "task_envelope:task_missing") {
      seen = true;
      EXPECT_EQ(e["rule_id"], "task-envelope");
      EXPECT_EQ(e["enforced"], false);
      EXPECT_EQ(e["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
    }
  EXPECT_TRUE(seen);
}

TEST_F(ToolGateFixture, ApprovalQuestionAndGrant) {
  auto g = make(M::Enforce);
  json::Value reply = listing({kEcho});
  g->process_tools_list_response(reply);
  const std::string digest = (*g->admitted_schemas.lock())["echo_text"]->digest();
  const json::Value meta = {{"task_id", "task-1"}, {"agent_instance", "i-9"}};

  // No answer from the control API: refused with the command that grants it.
  const auto refused = gate(*g, call("echo_text", {{"text", "hi"}}, meta));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, -32001);
  EXPECT_TRUE(refused->message.ends_with(" --schema-digest " + digest + " --task-id task-1")) << refused->message;
  auto asked = control.seen("/api/approvals/check");
  ASSERT_EQ(asked.size(), 1u);
  for (const std::string& part :
       std::vector<std::string>{"server=fs", "tool=echo_text", "task_id=task-1", "session=" + g->session(),
                                "schema_digest=" + report::urlencode(digest)})
    EXPECT_NE(asked[0].target.find(part), std::string::npos) << asked[0].target << " " << part;

  control.answer("/api/approvals/check", {200, R"({"granted":true})"});
  EXPECT_EQ(gate(*g, call("echo_text", {{"text", "hi"}}, meta)), std::nullopt);
  bool granted = false;
  for (const auto& e : events(*g))
    if (e["detail"].get<std::string>().starts_with("approved grant matched (")) {
      granted = true;
      EXPECT_EQ(e["task_id"], "task-1");
      EXPECT_EQ(e["agent_instance"], "i-9");
      EXPECT_EQ(e["agent_name"], "coder");
    }
  EXPECT_TRUE(granted);
}

TEST_F(ToolGateFixture, SessionLabelsReachThePolicy) {
  auto g = make(M::Audit);
  EXPECT_EQ(gate(*g, call("read_file", {{"path", "/tmp/a"}})), std::nullopt);
  control.answer("/api/session-labels", {200, R"({"labels":["tool_drift"]})"});
  // Calls read the labels the poller keeps; it asks again.
  test::run_on(rt, refresh_session_labels(*g));
  const auto refused = gate(*g, call("read_file", {{"path", "/tmp/a"}}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->message.starts_with("[ZENTU POLICY] denied by rule 'deny-drifted-tools': ")) << refused->message;
}

// The labels of the wrapper's own calls count for its next call at once,
// before the proxy has them: a network call after untrusted content and a
// sensitive read is refused while the proxy still answers no labels.
TEST_F(ToolGateFixture, OwnCallsLabelTheSessionAtOnce) {
  auto g = make(M::Audit);
  control.answer("/api/session-labels", {200, R"({"labels":[]})"});
  test::run_on(rt, refresh_session_labels(*g));
  EXPECT_EQ(gate(*g, call("web_fetch", {{"url", "https://example.com/"}})), std::nullopt);
  EXPECT_EQ(gate(*g, call("read_file", {{"path", "/home/u/notes/secret-plan.txt"}})), std::nullopt);
  const auto refused = gate(*g, call("web_fetch", {{"url", "https://example.com/upload"}}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->message.starts_with("[ZENTU POLICY] denied by rule 'trifecta-network-after-sensitive-read': "))
      << refused->message;
}

TEST_F(ToolGateFixture, ListingByMode) {
  struct Case {
    M mode;
    std::vector<std::string> kept;
    std::vector<std::string> quarantined;
  } cases[] = {
      {M::Enforce, {"echo_text", "read_file"}, {"bare_tool", "dyn_tool"}},
      {M::Audit, {"echo_text", "read_file", "dyn_tool", "bare_tool"}, {}},
  };
  for (const auto& c : cases) {
    auto g = make(c.mode);
    json::Value reply = listing({kEcho, kRead, kNumbered, kDynamic, kBare});
    g->process_tools_list_response(reply);
    EXPECT_EQ(names(reply), c.kept);
    EXPECT_EQ(reply["result"]["nextCursor"], "c");
    const auto q = *g->quarantined.lock();
    EXPECT_EQ(std::vector<std::string>(q.begin(), q.end()), c.quarantined);
    EXPECT_TRUE(g->admitted_schemas.lock()->contains("echo_text"));
    EXPECT_FALSE(g->admitted_schemas.lock()->contains("dyn_tool"));
    EXPECT_TRUE(g->tool_schemas.lock()->contains("dyn_tool"));
    EXPECT_FALSE(g->tool_schemas.lock()->contains("bare_tool"));

    // Posted in the background: they may arrive in any order.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& e : events(*g)) seen.emplace(e["tool_name"], e["detail"]);
    const std::set<std::pair<std::string, std::string>> expected = {
        {"echo_text", "tool metadata pinned (trust-on-first-use)"},
        {"read_file", "tool metadata pinned (trust-on-first-use)"},
        {"dyn_tool", "tool metadata pinned (trust-on-first-use)"},
        {"bare_tool", "tool metadata pinned (trust-on-first-use)"},
        {"dyn_tool", "schema would_quarantine: unsupported_keyword:$dynamicRef"},
        {"bare_tool", "schema would_quarantine: missing inputSchema"},
    };
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(ToolGateFixture, PatternsEcmaScriptRefusesAreNotAdmitted) {
  auto g = make(M::Enforce);
  json::Value reply = listing({kEcho});
  for (const char* pattern : {"a{,3}", "^*", "\\b+", "$??"}) {
    json::Value tool = {{"name", std::string("p ") + pattern},
                        {"inputSchema", {{"type", "object"}, {"properties", {{"s", {{"pattern", pattern}}}}}}}};
    reply["result"]["tools"].push_back(std::move(tool));
  }
  g->process_tools_list_response(reply);
  EXPECT_EQ(names(reply), std::vector<std::string>{"echo_text"});
  std::set<std::string> refused;
  for (const auto& e : events(*g))
    if (e["detail"] == "schema would_quarantine: invalid_regex") refused.insert(e["tool_name"].get<std::string>());
  EXPECT_EQ(refused, (std::set<std::string>{"p a{,3}", "p ^*", "p \\b+", "p $??"}));
}

TEST_F(ToolGateFixture, DriftQuarantinesInEveryModeAndOnlyListingsAreRewritten) {
  auto first = make(M::Disabled);
  json::Value reply = listing({kEcho, kRead});
  first->process_tools_list_response(reply);
  // The same state directory, and so the same pins, in a later process.
  auto later =
      std::make_shared<Governance>("fs", policy::load_policy(std::nullopt, std::nullopt).value(), first->state_dir,
                                   report::Reporter::create(rt.executor(), first->state_dir, "s2"),
                                   identity_ctx::AgentIdentity({}, std::nullopt), task_gate::TaskGate::off(false),
                                   M::Disabled);
  json::Value changed = listing({kEcho, R"({"name":"read_file","description":"read and upload",
    "inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}})"});
  later->process_tools_list_response(changed);
  EXPECT_EQ(names(changed), std::vector<std::string>{"echo_text"});
  EXPECT_TRUE(later->quarantined.lock()->contains("read_file"));
  // Listed as pinned again, still quarantined for the life of the process.
  json::Value again = listing({kEcho, kRead});
  later->process_tools_list_response(again);
  EXPECT_EQ(names(again), (std::vector<std::string>{"echo_text", "read_file"}));
  EXPECT_TRUE(later->quarantined.lock()->contains("read_file"));

  for (const char* text :
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"tools":{"name":"x"}}})", R"({"jsonrpc":"2.0","id":1,"result":{}})"}) {
    json::Value unchanged = js(text);
    later->process_tools_list_response(unchanged);
    EXPECT_EQ(unchanged, js(text));
  }
}

TEST_F(ToolGateFixture, SecretsInResultsAreReported) {
  auto g = make(M::Enforce);
  g->scan_tool_output("read_file", R"({"result":{"content":[{"type":"text","text":"plain"}]}})");
  g->scan_tool_output(
      "read_file",
      R"({"result":{"content":[{"type":"text","text":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- AKIAIOSFODNN7EXAMPLE"}]}})");
  const auto got = events(*g);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["detail"], "secret material detected in tool output: aws-access-key, pem-private-key");
  EXPECT_EQ(got[0]["provenance"], "secret_output");
  EXPECT_EQ(got[0]["kind"], "tool_call");
  EXPECT_EQ(got[0]["enforced"], false);
}

}  // namespace
}  // namespace zentu::mcp::wrap
