// The tool-call gate and the tool-list processing from outside: the MCP
// SDK's client starts the real binary as `mcp-wrap` around a fixture server
// written on the SDK's low-level Server, or around the everything server;
// decisions go to the real proxy, whose flight recorder the test reads back,
// and approvals are granted by running the `zentu-proxy approve` command the
// refusal names through sh.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "support/process.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::wrap {
namespace {

namespace fs = std::filesystem;
using test::BackgroundRuntime;
using test::ChildProcess;
using test::Proxy;

std::optional<fs::path> on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr const char* kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAzfixturefixturefixture\n-----END RSA PRIVATE KEY-----";

class ToolGateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZENTU_BINARY");
    const char* src = std::getenv("ZENTU_SOURCE_DIR");
    if (bin == nullptr || src == nullptr) GTEST_FAIL() << "ZENTU_BINARY and ZENTU_SOURCE_DIR are set by CTest";
    binary = bin;
    tests = fs::path(src) / "tests" / "mcp";
    modules = fs::path(src) / "third_party" / "node" / "node_modules";
    node = on_path("node");
    if (!node || !fs::exists(modules / "@modelcontextprotocol" / "sdk") ||
        !fs::exists(modules / "@modelcontextprotocol" / "server-everything"))
      GTEST_SKIP() << "node or the MCP packages are missing: run scripts/install-deps.sh";
    proxy.emplace("http://127.0.0.1:1");
    ASSERT_TRUE(proxy->ready()) << proxy->log();
    fs::create_directories(workspace());
  }

  std::string workspace() const { return dir.file("work"); }
  std::string state() const { return dir.file("state"); }

  // The wrapper around the fixture server (variant "" or "changed").
  std::vector<std::string> fixture(const std::string& variant = "") const {
    std::vector<std::string> cmd = {"env"};
    if (!variant.empty()) cmd.push_back("FIXTURE_VARIANT=" + variant);
    cmd.push_back(node->string());
    cmd.push_back((tests / "fixture_server.mjs").string());
    return cmd;
  }
  std::vector<std::string> everything() const {
    return {node->string(), (modules / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string(),
            "stdio"};
  }

  // One client session through `mcp-wrap --name <server> --session <session>
  // -- <server command>`, in `mode`; the outcomes of the plan's steps.
  json::Value session(const std::string& session_id, const std::string& mode, const std::vector<std::string>& server,
                      json::Value steps, const std::string& name = "fixture") {
    json::Value args = json::Value::array({"mcp-wrap", "--name", name, "--session", session_id, "--"});
    for (const auto& a : server) args.push_back(a);
    json::Value plan = {
        {"command", binary.string()},
        {"args", args},
        {"cwd", workspace()},
        {"env",
         {{"PATH", binary.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin"},
          {"HOME", dir.string()},
          {"ZENTU_STATE_DIR", state()},
          {"ZENTU_METRICS_ADDR", proxy->control_url().substr(7)},
          {"ZENTU_CONTROL_TOKEN", Proxy::kToken},
          {"ZENTU_MODE", mode},
          {"ZENTU_AGENT_NAME", "coder"},
          {"ZENTU_NODE_MODULES", modules.string()}}},
        {"steps", std::move(steps)},
    };
    const std::string plan_file = dir.file("plan-" + session_id + ".json");
    std::ofstream(plan_file) << json::to_compact(plan);
    ChildProcess client(node->string(), {(tests / "gate_session.mjs").string(), plan_file},
                        {{"ZENTU_NODE_MODULES", modules.string()}});
    const int status = client.wait_exit(std::chrono::seconds(90));
    EXPECT_EQ(status, 0) << client.err();
    auto out = json::parse(client.out());
    EXPECT_TRUE(out) << client.out() << client.err();
    return out ? *out : json::Value();
  }

  // The events the proxy recorded for `session_id`, once `done` holds for
  // them (the wrapper posts in the background), or as they are after 20 s.
  std::vector<json::Value> events(const std::string& session_id,
                                  const std::function<bool(const std::vector<json::Value>&)>& done) {
    std::vector<json::Value> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      got.clear();
      auto ex = test::send(rt, "GET", proxy->control_url() + "/api/flight-recorder/export?session=" + session_id, "",
                           {{"x-zentu-control-token", Proxy::kToken}});
      if (auto v = json::parse(ex.body); v && v->contains("events"))
        for (const auto& e : (*v)["events"]) got.push_back(e);
      if (done(got) || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The first event with this detail, once it has been recorded.
  json::Value event_with(const std::string& session_id, const std::string& detail) {
    auto has = [&](const json::Value& e) { return e.value("detail", "") == detail; };
    auto got = events(session_id, [&](const auto& all) { return std::any_of(all.begin(), all.end(), has); });
    auto it = std::find_if(got.begin(), got.end(), has);
    if (it == got.end()) {
      ADD_FAILURE() << "no event \"" << detail << "\" in session " << session_id;
      return json::Value::object();
    }
    return *it;
  }
  std::size_t count_with(const std::vector<json::Value>& all, const std::string& detail) {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const json::Value& e) { return e.value("detail", "") == detail; }));
  }

  static json::Value call(const std::string& tool, json::Value arguments, bool approve = false,
                          const std::string& task_id = "") {
    json::Value step = {{"call", tool}, {"arguments", std::move(arguments)}};
    step["meta"] = {{"traceparent", kTraceparent}, {"agent_instance", "i-1"}};
    if (!task_id.empty()) step["meta"]["task_id"] = task_id;
    if (approve) step["approve"] = true;
    return step;
  }
  static json::Value list() { return {{"list", true}}; }
  static json::Value error(std::int64_t code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  static json::Value text_result(const std::string& text) {
    return {{"result", {{"content", json::Value::array({{{"type", "text"}, {"text", text}}})}}}};
  }

  test::TempDir dir{"zentu-gate-e2e"};
  fs::path binary, tests, modules;
  std::optional<fs::path> node;
  BackgroundRuntime rt{1};
  std::optional<Proxy> proxy;
};

TEST_F(ToolGateE2E, FixtureEnforced) {
  const json::Value out =
      session("enf", "enforce", fixture(),
              json::Value::array(
                  {list(), call("echo_text", {{"text", "toolong"}}), call("echo_text", {{"text", "hi"}}, true),
                   call("read_file", {{"path", "/home/u/.ssh/id_rsa"}}),
                   call("read_file", {{"path", "/tmp/notes.txt"}}), call("read_file", {{"path", "/tmp/key.pem"}}),
                   call("echo_text", {{"text", "yo"}}, true, "task 7's")}));
  ASSERT_EQ(out.size(), 7u) << out.dump();
  EXPECT_EQ(out[0]["tools"], json::Value::array({"echo_text", "read_file"}));
  EXPECT_EQ(out[1], error(-32602, "[ZENTU SCHEMA] arguments rejected: $/text: constraint failed (maxLength)"));

  // Refused until the printed command has been run, answered afterwards.
  const json::Value& ask = out[2];
  ASSERT_TRUE(ask.contains("error")) << ask.dump();
  EXPECT_EQ(ask["error"]["code"], -32001);
  const std::string message = ask["error"]["message"];
  EXPECT_TRUE(message.starts_with("[ZENTU APPROVAL REQUIRED] 'echo_text' needs approval (")) << message;
  EXPECT_NE(message.find("Grant it with: zentu-proxy approve --server fixture --tool echo_text --args-hash sha256:"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(" --schema-digest sha256:"), std::string::npos) << message;
  EXPECT_EQ(message.find("--task-id"), std::string::npos) << message;
  EXPECT_TRUE(ask["approved"].get<std::string>().starts_with("approved 'echo_text' on 'fixture'")) << ask.dump();
  EXPECT_EQ(ask["retry"], text_result("hi"));

  const json::Value& ssh = out[3];
  ASSERT_TRUE(ssh.contains("error")) << ssh.dump();
  EXPECT_EQ(ssh["error"]["code"], -32001);
  EXPECT_TRUE(ssh["error"]["message"].get<std::string>().starts_with("[ZENTU POLICY] denied by rule 'deny-ssh-keys': "))
      << ssh.dump();
  EXPECT_EQ(out[4], text_result("contents of /tmp/notes.txt"));
  EXPECT_EQ(out[5], text_result(kPem));
  // A task named by the call is part of the grant; its words reach the
  // approve command through sh as they were.
  const json::Value& task = out[6];
  EXPECT_TRUE(task["error"]["message"].get<std::string>().ends_with(" --task-id 'task 7'\\''s'")) << task.dump();
  EXPECT_TRUE(task["approved"].get<std::string>().ends_with(" task task 7's\n")) << task.dump();
  EXPECT_EQ(task["retry"], text_result("yo"));

  // Both tools pinned for this server.
  std::ifstream pins_file(state() + "/pins.json");
  auto pins = json::parse(std::string(std::istreambuf_iterator<char>(pins_file), {}));
  ASSERT_TRUE(pins);
  EXPECT_NE(pins->dump().find("echo_text"), std::string::npos);
  EXPECT_NE(pins->dump().find("read_file"), std::string::npos);

  // What the proxy recorded: pins, the schema refusal, the policy decisions
  // with their trace ids and identity, the secret in a result.
  const json::Value pinned = event_with("enf", "tool metadata pinned (trust-on-first-use)");
  EXPECT_EQ(pinned["kind"], "tool_discovery");
  EXPECT_EQ(pinned["agent_name"], "coder");
  const json::Value rejected = event_with("enf", "schema:Denied: $/text: constraint failed (maxLength)");
  EXPECT_EQ(rejected["enforced"], true);
  EXPECT_EQ(rejected["trace_id"], "");

  const json::Value denied =
      event_with("enf", "denied by deny-ssh-keys (" +
                            ssh["error"]["message"].get<std::string>().substr(
                                std::string("[ZENTU POLICY] denied by rule 'deny-ssh-keys': ").size()) +
                            ")");
  EXPECT_EQ(denied["kind"], "tool_denied");
  EXPECT_EQ(denied["rule_id"], "deny-ssh-keys");
  EXPECT_EQ(denied["provenance"], "sensitive_read");
  EXPECT_EQ(denied["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(denied["span_id"], "00f067aa0ba902b7");
  EXPECT_EQ(denied["agent_name"], "coder");
  EXPECT_EQ(denied["agent_instance"], "i-1");
  EXPECT_EQ(denied["decision_id"].get<std::string>().size(), 64u);

  auto all = events("enf", [](const auto&) { return true; });
  const auto granted = std::find_if(all.begin(), all.end(), [](const json::Value& e) {
    return e.value("detail", "").starts_with("approved grant matched (");
  });
  ASSERT_NE(granted, all.end());
  EXPECT_EQ((*granted)["kind"], "tool_call");
  EXPECT_EQ((*granted)["agent_instance"], "i-1");

  const json::Value secret = event_with("enf", "secret material detected in tool output: pem-private-key");
  EXPECT_EQ(secret["provenance"], "secret_output");
  EXPECT_EQ(secret["tool_name"], "read_file");
  EXPECT_EQ(secret["enforced"], false);
  EXPECT_EQ(secret["agent_name"], "coder");
  EXPECT_EQ(secret["agent_instance"], "");
}

TEST_F(ToolGateE2E, AuditReportsTheSchemaAndGoesOnToThePolicy) {
  const json::Value out = session("aud", "audit", fixture(),
                                  json::Value::array({list(), call("echo_text", {{"text", "toolong"}}),
                                                      call("read_file", {{"path", "/tmp/a"}})}));
  ASSERT_EQ(out.size(), 3u) << out.dump();
  // The schema only reports; the unknown class then asks for approval.
  ASSERT_TRUE(out[1].contains("error")) << out.dump();
  EXPECT_TRUE(
      out[1]["error"]["message"].get<std::string>().starts_with("[ZENTU APPROVAL REQUIRED] 'echo_text' needs approval "
                                                                "("))
      << out.dump();
  EXPECT_EQ(out[2], text_result("contents of /tmp/a"));
  const json::Value rejected = event_with("aud", "schema:WouldDeny: $/text: constraint failed (maxLength)");
  EXPECT_EQ(rejected["enforced"], false);
}

// Arguments that name a denied host or file by another spelling of it, and
// a write to the guard's own files, beside neighbours that pass.
TEST_F(ToolGateE2E, PolicySeesHostsAndPathsAsTheServerWill) {
  std::ofstream(workspace() + "/zentu-policy.yaml") << "version: 1\nrules:\n- {id: evil, action: deny, domain: "
                                                       "evil.example.com}\n"
                                                       "- {id: secret, action: deny, path: '"
                                                    << workspace() << "/secret/**'}\n";
  const json::Value out =
      session("spell", "enforce", fixture(),
              json::Value::array(
                  {list(), call("read_file", {{"path", ".ssh/id_rsa"}}),
                   call("read_file", {{"path", "file:///root/.ssh/id_rsa"}}), call("read_file", {{"path", "~/.ssh"}}),
                   call("read_file", {{"path", "secret/a.txt"}}),
                   call("read_file", {{"path", "/tmp/x"}, {"url", "https://evil.example.com\\@good.com/x"}}),
                   call("read_file", {{"path", "/tmp/x"}, {"url", "HTTPS://EVIL.example.com./x"}}),
                   call("read_file", {{"path", "notes.txt"}, {"url", "https://good.com/x"}}),
                   call("write_file", {{"path", state() + "/zentu-policy.yaml"}, {"text", "x"}})}));
  ASSERT_EQ(out.size(), 9u) << out.dump();
  const char* rules[] = {"deny-ssh-keys", "deny-ssh-keys", "deny-ssh-keys", "secret", "evil", "evil"};
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    const json::Value& r = out[i + 1];
    ASSERT_TRUE(r.contains("error")) << i << " " << r.dump();
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("[ZENTU POLICY] denied by rule '" +
                                                                     std::string(rules[i]) + "'"))
        << r.dump();
  }
  EXPECT_EQ(out[7], text_result("contents of notes.txt"));
  const std::string guarded = out[8]["error"]["message"];
  EXPECT_TRUE(guarded.starts_with("[ZENTU APPROVAL REQUIRED] 'write_file' needs approval (path '" + state() +
                                  "/zentu-policy.yaml' is a file of the guard itself"))
      << guarded;
}

// A policy that would cost minutes to compile: the wrapper does not start
// its server, and says why.
TEST(WrapPolicyBounds, TheWrapperDoesNotStartOverABound) {
  const char* bin = std::getenv("ZENTU_BINARY");
  ASSERT_NE(bin, nullptr);
  test::TempDir dir{"zentu-wrap-bounds"};
  const std::string work = dir.file("work");
  fs::create_directories(work);
  std::string glob;
  while (glob.size() + 2 < 1000) glob += "a*";
  std::string yaml = "version: 1\nglob: &g '" + glob + "'\nrules:\n";
  for (int i = 0; i < 13'000; ++i) yaml += "- {id: r" + std::to_string(i) + ", action: deny, path: *g, tool: *g}\n";
  std::ofstream(work + "/zentu-policy.yaml") << yaml;
  const std::string marker = dir.file("started");
  ChildProcess wrap(bin, {"mcp-wrap", "--name", "x", "--", "/bin/sh", "-c", "touch " + marker},
                    {{"ZENTU_STATE_DIR", dir.file("state")}, {"ZENTU_METRICS_ADDR", "127.0.0.1:1"}}, work);
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 1) << wrap.err();
  EXPECT_EQ(wrap.out(), "");
  EXPECT_NE(wrap.err().find("policy too large: 13000 rules (at most 1000)"), std::string::npos) << wrap.err();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ToolGateE2E, DriftedToolIsQuarantined) {
  const json::Value first = session("pin", "enforce", fixture(), json::Value::array({list()}));
  EXPECT_EQ(first[0]["tools"], json::Value::array({"echo_text", "read_file"}));
  const std::string refused =
      "[ZENTU QUARANTINE] tool 'read_file' metadata changed after approval. Review it, then run: zentu-proxy mcp "
      "repin --server fixture";
  for (const std::string mode : {"audit", "enforce"}) {
    // A call of a drifted tool is a critical chain alert on which the proxy
    // engages its kill switch: each mode meets a proxy of its own.
    proxy.emplace("http://127.0.0.1:1");
    ASSERT_TRUE(proxy->ready()) << proxy->log();
    const std::string id = "drift-" + mode;
    const json::Value out = session(id, mode, fixture("changed"),
                                    json::Value::array({list(), call("read_file", {{"path", "/tmp/notes.txt"}})}));
    ASSERT_EQ(out.size(), 2u) << out.dump();
    EXPECT_EQ(out[0]["tools"], json::Value::array({"echo_text"})) << mode;
    EXPECT_EQ(out[1], error(-32001, refused)) << mode;
    const json::Value drift = event_with(id, "tool metadata drifted from pinned baseline \xE2\x80\x94 quarantined");
    EXPECT_EQ(drift["kind"], "tool_drift");
    EXPECT_EQ(drift["tool_name"], "read_file");
    EXPECT_EQ(drift["enforced"], true);
  }
}

TEST_F(ToolGateE2E, OversizedArguments) {
  // {"text":"xxx…"}: 11 bytes around the text.
  const std::string over(1048576 - 11 + 1, 'x');
  const std::string at(1048576 - 11, 'x');
  const json::Value enforced =
      session("big", "enforce", fixture(),
              json::Value::array({list(), call("echo_text", {{"text", over}}), call("echo_text", {{"text", at}})}));
  ASSERT_EQ(enforced.size(), 3u);
  EXPECT_EQ(enforced[1], error(-32602, "[ZENTU SCHEMA] arguments oversized"));
  // Exactly the limit passes the size check and meets the schema.
  EXPECT_TRUE(enforced[2]["error"]["message"].get<std::string>().starts_with("[ZENTU SCHEMA] arguments rejected: "))
      << enforced[2]["error"].dump();

  const json::Value audited =
      session("big-audit", "audit", fixture(), json::Value::array({list(), call("echo_text", {{"text", over}})}));
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_TRUE(audited[1]["error"]["message"].get<std::string>().starts_with("[ZENTU APPROVAL REQUIRED]"))
      << audited[1].dump();
  EXPECT_EQ(event_with("big-audit", "schema:arguments_oversized")["enforced"], false);
}

TEST_F(ToolGateE2E, EverythingServerSchemasAreNotAdmitted) {
  const std::string not_admitted =
      "schema would_quarantine: unsupported_dialect:http://json-schema.org/draft-07/schema#";
  const json::Value audited =
      session("ev-audit", "audit", everything(), json::Value::array({list(), call("get-sum", {{"a", 1}, {"b", 2}})}),
              "everything");
  ASSERT_EQ(audited.size(), 2u) << audited.dump();
  const std::size_t listed = audited[0]["tools"].size();
  EXPECT_GT(listed, 5u);
  EXPECT_EQ(audited[1], text_result("The sum of 1 and 2 is 3."));
  EXPECT_EQ(event_with("ev-audit", "schema:validation_unavailable (not admitted)")["tool_name"], "get-sum");

  const json::Value enforced =
      session("ev-enf", "enforce", everything(), json::Value::array({list(), call("get-sum", {{"a", 1}, {"b", 2}})}),
              "everything");
  ASSERT_EQ(enforced.size(), 2u) << enforced.dump();
  EXPECT_EQ(enforced[0]["tools"], json::Value::array());
  ASSERT_TRUE(enforced[1].contains("error")) << enforced.dump();
  EXPECT_EQ(enforced[1]["error"]["code"], -32001);
  auto all = events("ev-enf", [&](const auto& got) { return count_with(got, not_admitted) >= listed; });
  EXPECT_EQ(count_with(all, not_admitted), listed) << [&] {
    std::string details;
    for (const auto& e : all) details += e.value("detail", "") + "\n";
    return details;
  }();
  for (const auto& e : all)
    if (e.value("detail", "") == not_admitted) {
      EXPECT_EQ(e["kind"], "tool_denied");
      EXPECT_EQ(e["enforced"], true);
    }
}

}  // namespace
}  // namespace zentu::mcp::wrap
