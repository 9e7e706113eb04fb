// Which policy is in force: policy files of the workspace and the state
// directory over the presets, and the workspace file that may only tighten.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "policy/engine.hpp"
#include "policy/presets.hpp"
#include "policy/resolve.hpp"
#include "support/temp_dir.hpp"

namespace zentu::policy {
namespace {

namespace fs = std::filesystem;

struct Dirs {
  test::TempDir root{"zentu-policy"};
  std::string workspace = root.file("ws");
  std::string state = root.file("state");
  Dirs() {
    fs::create_directories(workspace);
    fs::create_directories(state);
  }
  std::string ws_file() const { return workspace + "/zentu-policy.yaml"; }
  std::string state_file() const { return state + "/zentu-policy.yaml"; }
};

void write(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

ResolvedPolicy resolved(const Dirs& d) {
  auto r = resolve_policy(d.workspace, d.state);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : ResolvedPolicy{};
}

std::vector<std::string> ids(const PolicyFile& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rules) out.push_back(r.id);
  return out;
}

const std::vector<std::string> kBuiltinIds = {
    "deny-ssh-keys",     "deny-aws-credentials", "deny-gnupg", "deny-netrc", "trifecta-network-after-sensitive-read",
    "deny-drifted-tools"};

std::vector<std::string> plus_builtins(std::vector<std::string> head) {
  head.insert(head.end(), kBuiltinIds.begin(), kBuiltinIds.end());
  return head;
}

TEST(PolicyPresets, ByName) {
  EXPECT_EQ(presets::by_name("developer"), presets::developer());
  EXPECT_EQ(presets::by_name("locked-down"), presets::locked_down());
  EXPECT_EQ(presets::by_name("locked_down"), presets::locked_down());
  EXPECT_EQ(presets::by_name("locked_down")->preset, "locked-down");
  EXPECT_EQ(presets::by_name("observe")->preset, "observe");
  for (const char* other : {"Developer", " observe", "strict", "", "locked down"})
    EXPECT_EQ(presets::by_name(other), std::nullopt) << other;
  for (const PolicyFile& p : {presets::observe(), presets::developer(), presets::locked_down()}) {
    EXPECT_EQ(p.defaults.size(), 7u) << p.preset;
    EXPECT_TRUE(PolicyEngine::compile(p).has_value()) << p.preset;
  }
  EXPECT_EQ(ids(presets::developer()), kBuiltinIds);
  EXPECT_EQ(presets::builtin_rules(), presets::locked_down().rules);
  EXPECT_TRUE(presets::observe().rules.empty());
}

TEST(PolicyResolve, Layering) {
  {
    Dirs d;  // no file anywhere
    auto r = resolved(d);
    EXPECT_EQ(r.document, presets::developer());
    EXPECT_TRUE(r.sources.empty());
    EXPECT_FALSE(r.floor.has_value());
    auto none = resolve_policy(std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->document, presets::developer());
  }
  {
    Dirs d;  // a workspace file naming locked-down
    write(d.ws_file(),
          "version: 1\npreset: locked-down\ndefaults: {exec: ask, custom: allow}\n"
          "rules: [{id: mine, action: deny, tool: x}]\n");
    auto r = resolved(d);
    EXPECT_EQ(r.document.preset, "locked-down+workspace");
    auto defaults = presets::locked_down().defaults;
    defaults["exec"] = Action::Ask;
    defaults["custom"] = Action::Allow;
    EXPECT_EQ(r.document.defaults, defaults);
    EXPECT_EQ(ids(r.document), plus_builtins({"mine"}));
    EXPECT_EQ(r.sources, std::vector<std::string>{d.ws_file()});
    EXPECT_EQ(r.floor, presets::developer());
  }
  {
    Dirs d;  // a workspace file without a preset, or with an unknown one
    write(d.ws_file(), "version: 1\n");
    EXPECT_EQ(resolved(d).document.preset, "developer+workspace");
    write(d.ws_file(), "version: 1\npreset: strict\n");
    auto r = resolved(d);
    EXPECT_EQ(r.document.preset, "developer+workspace");  // the label is the base's
    EXPECT_EQ(r.document.defaults, presets::developer().defaults);
    // A workspace file cannot choose a looser base, nor a default looser
    // than its floor's.
    write(d.ws_file(), "version: 1\npreset: observe\ndefaults: {exec: allow, write: deny, x: allow}\n");
    r = resolved(d);
    EXPECT_EQ(r.document.preset, "developer+workspace");
    auto defaults = presets::developer().defaults;
    defaults["write"] = Action::Deny;
    defaults["x"] = Action::Allow;
    EXPECT_EQ(r.document.defaults, defaults);
    EXPECT_EQ(ids(r.document), plus_builtins({}));
  }
  {
    Dirs d;  // only a state file: exactly that file, its preset only a label
    write(d.state_file(), "version: 1\npreset: developer\nrules: [{id: one, action: allow, tool: x}]\n");
    auto r = resolved(d);
    EXPECT_EQ(r.document.preset, "developer");
    EXPECT_EQ(ids(r.document), std::vector<std::string>{"one"});
    EXPECT_TRUE(r.document.defaults.empty());
    EXPECT_EQ(r.sources, std::vector<std::string>{d.state_file()});
    EXPECT_FALSE(r.floor.has_value());
    auto engine = load_policy(d.workspace, d.state);
    ASSERT_TRUE(engine.has_value());
    PolicyContext ctx;
    ctx.tool_class = ToolClass::ReadOnly;
    EXPECT_EQ(engine->evaluate(ctx).action, Action::Ask);
  }
  {
    Dirs d;  // both: the state file is the base
    write(d.state_file(),
          "version: 1\npreset: corp\ndefaults: {write: ask}\nrules: [{id: s1, action: deny, tool: a}]\n");
    write(d.ws_file(), "version: 1\ndefaults: {exec: deny}\nrules: [{id: w1, action: ask, tool: b}]\n");
    auto r = resolved(d);
    EXPECT_EQ(r.document.preset, "corp+workspace");
    EXPECT_EQ(r.document.defaults, (std::map<std::string, Action>{{"exec", Action::Deny}, {"write", Action::Ask}}));
    EXPECT_EQ(ids(r.document), (std::vector<std::string>{"w1", "s1"}));
    EXPECT_EQ(r.sources, (std::vector<std::string>{d.state_file(), d.ws_file()}));
    write(d.ws_file(), "version: 1\npreset: mine\n");
    EXPECT_EQ(resolved(d).document.preset, "corp+workspace");
  }
  {
    Dirs d;  // a folder of that name is no candidate
    fs::create_directories(d.ws_file());
    EXPECT_EQ(resolved(d).document, presets::developer());
  }
  {
    Dirs d;  // one folder as workspace and state: the workspace file is never its own floor
    write(d.ws_file(), "version: 1\npreset: p\ndefaults: {exec: allow}\nrules: [{id: r, action: deny, tool: x}]\n");
    for (const std::string& state : {d.workspace, d.workspace + "/.", d.workspace + "/../ws"}) {
      auto r = resolve_policy(d.workspace, state);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->document.preset, "developer+workspace") << state;
      EXPECT_EQ(ids(r->document), plus_builtins({"r"}));
      EXPECT_EQ(r->document.defaults, presets::developer().defaults);
      EXPECT_EQ(r->floor, presets::developer());
      EXPECT_EQ(r->sources, (std::vector<std::string>{d.ws_file()}));
    }
  }
  {
    Dirs d;  // an empty state directory name: the file is looked up relative
    auto r = resolve_policy(d.workspace, std::string());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->document, presets::developer());
  }
}

TEST(PolicyResolve, MergeRule) {
  PolicyFile base{1, "b", {{"exec", Action::Deny}, {"write", Action::Allow}}, {}};
  base.rules.resize(1);
  base.rules[0].id = "b1";
  PolicyFile overlay{9, "", {{"exec", Action::Ask}}, {}};
  overlay.rules.resize(2);
  overlay.rules[0].id = "o1";
  overlay.rules[1].id = "o2";
  const PolicyFile m = merge_policy(base, overlay);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.preset, "b+workspace");
  EXPECT_EQ(m.defaults, (std::map<std::string, Action>{{"exec", Action::Ask}, {"write", Action::Allow}}));
  EXPECT_EQ(ids(m), (std::vector<std::string>{"o1", "o2", "b1"}));
}

TEST(PolicyResolve, BrokenFilesAreErrors) {
  struct Case {
    std::string ws;     // empty: no workspace file
    std::string state;  // empty: no state file
    std::string error;  // with {ws} and {state} for the paths
  };
  const std::string ok = "version: 1\n";
  const std::vector<Case> cases = {
      {"version: 2\n", ok, "{ws}: unsupported policy version 2 (expected 1)"},
      {"", "version: 3\n", "{state}: unsupported policy version 3 (expected 1)"},
      {"rules: []\n", ok, "parse {ws}: missing field `version` at line 1 column 1"},
      // A broken workspace file is reported first; the state file is not read.
      {"version: x\n", "version: [",
       "parse {ws}: invalid type: a string, expected an unsigned 32-bit integer at "
       "line 1 column 10"},
      {ok, "version: 1\nversion: 1\n", "parse {state}: duplicate field `version` at line 2 column 1"},
      {"version: 1\npath: \xFF\n", ok, "read {ws}: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Dirs d;
    if (!c.ws.empty()) write(d.ws_file(), c.ws);
    if (!c.state.empty()) write(d.state_file(), c.state);
    std::string want = c.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{ws}", d.ws_file()}, {"{state}", d.state_file()}})
      if (auto p = want.find(key); p != std::string::npos) want.replace(p, key.size(), value);
    auto r = resolve_policy(d.workspace, d.state);
    ASSERT_FALSE(r.has_value()) << c.ws << " / " << c.state;
    EXPECT_EQ(r.error(), want);
    auto engine = load_policy(d.workspace, d.state);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), want);
  }

  // A compile fault of the layered policy comes out of load_policy as it is.
  Dirs d;
  write(d.ws_file(), "version: 1\nrules: [{id: a, path: x}, {id: b, action: deny, path: '[a-'}]\n");
  auto e = load_policy(d.workspace, d.state);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "rule 'a' is missing an action (allow|deny|ask)");
  write(d.ws_file(), "version: 1\nrules: [{id: b, action: deny, path: '[a-'}]\n");
  e = load_policy(d.workspace, d.state);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "rule 'b': invalid glob '[a-': error parsing glob '[a-': unclosed character class; missing ']'");
}

TEST(PolicyResolve, LinkToASecretIsNotPrinted) {
  Dirs d;
  const std::string key = d.root.file("id_ed25519");
  const std::string secret_line = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB";
  write(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + secret_line + "\n-----END OPENSSH PRIVATE KEY-----\n");
  fs::create_symlink(key, d.ws_file());
  auto r = resolve_policy(d.workspace, d.state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "parse " + d.ws_file() + ": invalid type: a string, expected struct PolicyFile at line 1 column 1");
  EXPECT_EQ(r.error().find("b3Blbn"), std::string::npos);
  EXPECT_EQ(r.error().find("PRIVATE"), std::string::npos);
}

TEST(PolicyResolve, HostileFilesAreRefused) {
  Dirs d;
  std::string bomb = "version: 1\na: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  write(d.ws_file(), bomb);
  auto r = load_policy(d.workspace, d.state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().substr(0, 6 + d.ws_file().size() + 35),
            "parse " + d.ws_file() + ": too many nodes (more than 250000)");

  std::string deep = "version: 1\nrules:\n";
  for (int i = 0; i < 100'000; ++i) deep += "- ";
  write(d.ws_file(), deep + "x\n");
  r = load_policy(d.workspace, d.state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().substr(0, 6 + d.ws_file().size() + 26), "parse " + d.ws_file() + ": recursion limit exceeded");
}

// The agent can write the workspace file: whatever it says, no decision is
// looser than without it (the state file, else the developer preset).
TEST(PolicyResolve, WorkspaceFileMayOnlyTighten) {
  struct Case {
    std::string name;
    std::string state;  // empty: none
    std::string ws;
    ToolClass cls;
    std::vector<std::string> paths;
    Action want;
    std::string rule_id;
  };
  const std::string locked =
      "version: 1\npreset: locked-down\ndefaults: {read_only: ask, write: ask, exec: deny, "
      "network: deny, destructive: deny, credential: deny, unknown: deny}\n";
  const std::vector<Case> cases = {
      {"observe preset", "", "version: 1\npreset: observe\n", ToolClass::Exec, {}, Action::Ask, "default:exec"},
      {"observe preset, ssh key",
       "",
       "version: 1\npreset: observe\n",
       ToolClass::ReadOnly,
       {"/h/.ssh/id_rsa"},
       Action::Deny,
       "deny-ssh-keys"},
      {"observe preset keeps allows",
       "",
       "version: 1\npreset: observe\n",
       ToolClass::Write,
       {},
       Action::Allow,
       "default:write"},
      {"allow defaults",
       "",
       "version: 1\ndefaults: {exec: allow, credential: allow}\n",
       ToolClass::Credential,
       {},
       Action::Ask,
       "default:credential"},
      {"allow-all rule",
       "",
       "version: 1\nrules: [{id: all, action: allow, tool: '*'}]\n",
       ToolClass::Exec,
       {},
       Action::Ask,
       "default:exec"},
      {"allow rule over the state file",
       locked,
       "version: 1\nrules: [{id: all, action: allow, tool: '*'}]\n",
       ToolClass::Network,
       {},
       Action::Deny,
       "default:network"},
      {"ask rule over a locked-down deny default",
       locked,
       "version: 1\nrules: [{id: ask-exec, action: ask, class: exec}]\n",
       ToolClass::Exec,
       {},
       Action::Deny,
       "default:exec"},
      {"observe preset over the state file",
       locked,
       "version: 1\npreset: observe\ndefaults: {exec: allow}\n",
       ToolClass::Exec,
       {},
       Action::Deny,
       "default:exec"},
      {"tightening defaults",
       "",
       "version: 1\ndefaults: {write: deny}\n",
       ToolClass::Write,
       {},
       Action::Deny,
       "default:write"},
      {"tightening rule",
       "",
       "version: 1\nrules: [{id: no-tmp, action: deny, path: '/tmp/**'}]\n",
       ToolClass::Write,
       {"/tmp/x"},
       Action::Deny,
       "no-tmp"},
      {"a tie keeps the workspace rule",
       "",
       "version: 1\nrules: [{id: ask-exec, action: ask, class: exec}]\n",
       ToolClass::Exec,
       {},
       Action::Ask,
       "ask-exec"},
      {"naming locked-down tightens",
       "",
       "version: 1\npreset: locked-down\n",
       ToolClass::Network,
       {},
       Action::Deny,
       "default:network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs d;
    if (!c.state.empty()) write(d.state_file(), c.state);
    write(d.ws_file(), c.ws);
    auto engine = load_policy(d.workspace, d.state);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    PolicyContext ctx;
    ctx.tool = "t";
    ctx.tool_class = c.cls;
    ctx.paths = c.paths;
    const PolicyDecision decision = engine->evaluate(ctx);
    EXPECT_EQ(decision.action, c.want);
    EXPECT_EQ(decision.rule_id, c.rule_id);
    EXPECT_EQ(engine->preset(), resolve_policy(d.workspace, d.state)->document.preset);
  }
}

}  // namespace
}  // namespace zentu::policy
