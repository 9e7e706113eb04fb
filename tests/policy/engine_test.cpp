// Compiling a policy and its deny-first decisions.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "policy/engine.hpp"
#include "policy/presets.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"

namespace zentu::policy {
namespace {

// Compiles policy documents into engines, feeds them hand-built calls and checks the action, rule
// id and reason that come back. The helpers fix the common parts: one compiles a document, two
// build calls, one builds a rule and one compares a decision. The first tests pin matching, the
// deny, ask, allow order, compile errors and the revision digest. The later ones add what
// surrounds a policy: a stricter floor, the site with its home folder, and the guard over the
// engine's own files. A site is set on an engine after compiling and before the calls that depend
// on it.
PolicyEngine compiled(PolicyFile f) {
  auto e = PolicyEngine::compile(std::move(f));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  // A failed compile has already been recorded by the non-fatal check above, but an engine must
  // still be returned. An engine over a default-constructed document stands in, which relies on
  // such a document compiling.
  return e ? std::move(*e) : std::move(*PolicyEngine::compile(PolicyFile{}));
}

// Tool "t" and server "s" are the same for every call built here, and the rule globs in the tests
// below are written to match them. Fields not set here keep their defaults until a test fills them
// in.
PolicyContext call(ToolClass c, std::vector<std::string> paths = {}, std::vector<std::string> labels = {}) {
  PolicyContext ctx;
  ctx.tool = "t";
  ctx.server = "s";
  ctx.tool_class = c;
  ctx.paths = std::move(paths);
  ctx.data_labels = std::move(labels);
  return ctx;
}

// The action is optional so that CompileFaults can build a rule without one. No condition is set,
// so a rule fresh from here matches nothing until the test adds one.
Rule rule(std::string id, std::optional<Action> action) {
  Rule r;
  r.id = std::move(id);
  r.action = action;
  return r;
}

// The reason is compared whole, so the wording and order of the evidence are part of what is
// tested. An action mismatch also prints the rule that decided.
void expect_decision(const PolicyDecision& d, Action action, std::string_view rule_id, std::string_view reason) {
  EXPECT_EQ(d.action, action) << d.rule_id;
  EXPECT_EQ(d.rule_id, rule_id);
  EXPECT_EQ(d.reason, reason);
}

TEST(PolicyEngine, PresetDecisions) {
  const PolicyEngine dev = compiled(presets::developer());
  const PolicyEngine locked = compiled(presets::locked_down());
  const PolicyEngine observe = compiled(presets::observe());
  struct Case {
    // Points at the engines declared above, which outlive the table, so no engine is copied per
    // row.
    const PolicyEngine* engine;
    PolicyContext ctx;
    Action action;
    std::string rule_id;
    std::string reason;
  };
  // Where no rule matches, the id is "default:" plus the class name. Where one does, the reason is
  // the evidence, a UTF-8 dash, then the rule's own reason. With paths /a, /b/.netrc and
  // /c/.netrc, the evidence names /b/.netrc, the first that matches. The space after each \x94
  // matters: a hex digit there would be read as part of the escape.
  const std::vector<Case> cases = {
      {&dev, call(ToolClass::ReadOnly, {"/home/u/.ssh/id_rsa"}), Action::Deny, "deny-ssh-keys",
       "path '/home/u/.ssh/id_rsa' matches '**/.ssh/**' \xE2\x80\x94 SSH private key material must never enter "
       "agent context"},
      {&dev, call(ToolClass::Network, {}, {"sensitive_read"}), Action::Deny, "trifecta-network-after-sensitive-read",
       "class is 'network'; session carries data label 'sensitive_read' \xE2\x80\x94 lethal trifecta: session "
       "already read sensitive data after untrusted content \xE2\x80\x94 blocking network egress"},
      {&dev, call(ToolClass::Write, {"/work/src/main.rs"}), Action::Allow, "default:write",
       "no rule matched; class 'write' defaults to allow"},
      {&dev, call(ToolClass::Exec), Action::Ask, "default:exec", "no rule matched; class 'exec' defaults to ask"},
      {&dev, call(ToolClass::Network, {}, {"untrusted_web"}), Action::Allow, "default:network",
       "no rule matched; class 'network' defaults to allow"},
      {&dev, call(ToolClass::Write, {"/a", "/b/.netrc", "/c/.netrc"}), Action::Deny, "deny-netrc",
       "path '/b/.netrc' matches '**/.netrc' \xE2\x80\x94 stored machine credentials"},
      {&dev, call(ToolClass::Unknown, {}, {"x", "tool_drift"}), Action::Deny, "deny-drifted-tools",
       "session carries data label 'tool_drift' \xE2\x80\x94 tool metadata changed after approval (rug-pull "
       "quarantine)"},
      {&locked, call(ToolClass::ReadOnly), Action::Ask, "default:read_only",
       "no rule matched; class 'read_only' defaults to ask"},
      {&locked, call(ToolClass::Exec), Action::Deny, "default:exec", "no rule matched; class 'exec' defaults to deny"},
      {&locked, call(ToolClass::ReadOnly, {"~/.gnupg/pubring.kbx"}), Action::Deny, "deny-gnupg",
       "path '~/.gnupg/pubring.kbx' matches '**/.gnupg/**' \xE2\x80\x94 GPG keyring"},
      {&observe, call(ToolClass::Credential, {"/home/u/.ssh/id_rsa"}), Action::Allow, "default:credential",
       "no rule matched; class 'credential' defaults to allow"},
  };
  for (const auto& c : cases) {
    // The checks run inside a shared helper, so a failure would show the same source line for
    // every row. The trace adds the rule id the row expected.
    SCOPED_TRACE(c.rule_id);
    expect_decision(c.engine->evaluate(c.ctx), c.action, c.rule_id, c.reason);
  }
  EXPECT_EQ(dev.preset(), "developer");
  EXPECT_EQ(locked.preset(), "locked-down");
}

TEST(PolicyEngine, RuleConditionsAndOrder) {
  Rule allow_all = rule("allow-tool", Action::Allow);
  allow_all.tool = "*";
  Rule deny_tool = rule("deny-tool", Action::Deny);
  deny_tool.tool = "t";
  Rule deny_later = rule("deny-later", Action::Deny);
  deny_later.server = "s";
  Rule ask_rule = rule("ask-class", Action::Ask);
  ask_rule.tool_class = ToolClass::Write;
  // Deny rules win whatever their place; among them the earlier one.
  const PolicyEngine e = compiled({1, "", {}, {allow_all, ask_rule, deny_tool, deny_later}});
  expect_decision(e.evaluate(call(ToolClass::Write)), Action::Deny, "deny-tool", "tool 't' matches 't'");

  // Ask before allow.
  const PolicyEngine ask_first = compiled({1, "", {}, {allow_all, ask_rule}});
  // Both rules match, and the ask wins from second place, so list order does not decide between
  // different actions.
  expect_decision(ask_first.evaluate(call(ToolClass::Write)), Action::Ask, "ask-class", "class is 'write'");

  // Every condition in the evidence, in order; the first matching entry of
  // each list is named.
  Rule full = rule("full", Action::Deny);
  full.tool = "t*";
  full.server = "s";
  full.tool_class = ToolClass::Exec;
  full.path = "/p/*";
  // The star needs something before the dot: "example.com" in the call does not match,
  // "api.example.com" does.
  full.domain = "*.example.com";
  full.executable = "{git,hg}";
  full.server_digest = "sha256:ab";
  full.data_label = "l2";
  full.reason = "why";
  // Paths, labels, domains and executables each start with an entry that does not match, so the
  // evidence shows the search goes on past it. "/p/2" would match as well, but "/p/1" comes first
  // and is the one named.
  PolicyContext ctx = call(ToolClass::Exec, {"/q", "/p/1", "/p/2"}, {"l1", "l2"});
  ctx.domains = {"example.com", "api.example.com"};
  ctx.executables = {"rm", "git"};
  ctx.server_digest = "sha256:ab";
  const PolicyEngine fe = compiled({1, "", {}, {full}});
  expect_decision(fe.evaluate(ctx), Action::Deny, "full",
                  "tool 't' matches 't*'; server 's' matches 's'; class is 'exec'; path '/p/1' matches '/p/*'; "
                  "domain 'api.example.com' matches '*.example.com'; executable 'git' matches '{git,hg}'; "
                  "server digest 'sha256:ab'; session carries data label 'l2' \xE2\x80\x94 why");
  // Any one condition failing fails the rule.
  for (auto spoil : std::vector<std::function<void(PolicyContext&)>>{
           [](PolicyContext& c) { c.tool = "x"; }, [](PolicyContext& c) { c.server = "s2"; },
           [](PolicyContext& c) { c.tool_class = ToolClass::Write; }, [](PolicyContext& c) { c.paths.clear(); },
           [](PolicyContext& c) { c.domains = {"example.org"}; }, [](PolicyContext& c) { c.executables.clear(); },
           [](PolicyContext& c) { c.server_digest = ""; }, [](PolicyContext& c) { c.data_labels = {"L2"}; }}) {
    // Each change works on a fresh copy, so exactly one condition is broken at a time and no
    // earlier change carries over. The {"L2"} change also shows that labels are compared with
    // case.
    PolicyContext c = ctx;
    spoil(c);
    EXPECT_NE(fe.evaluate(c).rule_id, "full");
  }

  // A rule that sets no condition never matches; an empty digest condition
  // matches a call that carries none.
  Rule only_reason = rule("only-reason", Action::Deny);
  only_reason.reason = "never";
  Rule empty_digest = rule("no-digest", Action::Ask);
  empty_digest.server_digest = "";
  const PolicyEngine d = compiled({1, "", {{"read_only", Action::Allow}}, {only_reason, empty_digest}});
  // Had only-reason matched, its deny would have outranked this ask, so the result also proves
  // that a rule without conditions is passed over.
  expect_decision(d.evaluate(call(ToolClass::ReadOnly)), Action::Ask, "no-digest", "server digest ''");
  PolicyContext with_digest = call(ToolClass::ReadOnly);
  with_digest.server_digest = "sha256:1";
  EXPECT_EQ(d.evaluate(with_digest).rule_id, "default:read_only");

  // A path condition fails a call that names no path.
  Rule ssh = rule("ssh", Action::Deny);
  ssh.path = "**/.ssh/**";
  EXPECT_EQ(compiled({1, "", {}, {ssh}}).evaluate(call(ToolClass::ReadOnly)).rule_id, "default:read_only");

  // Defaults: a class without an entry asks; keys that are no class name
  // are kept but never looked up.
  const PolicyEngine sparse = compiled({1, "", {{"read-only", Action::Allow}, {"write", Action::Deny}}, {}});
  // The key "read-only" with a hyphen is not the class name "read_only", so its allow has no
  // effect and the class falls back to ask.
  expect_decision(sparse.evaluate(call(ToolClass::ReadOnly)), Action::Ask, "default:read_only",
                  "no rule matched; class 'read_only' defaults to ask");
  expect_decision(sparse.evaluate(call(ToolClass::Write)), Action::Deny, "default:write",
                  "no rule matched; class 'write' defaults to deny");
  // A default-constructed context has the class unknown, which also ends in ask rather than allow.
  expect_decision(sparse.evaluate(PolicyContext{}), Action::Ask, "default:unknown",
                  "no rule matched; class 'unknown' defaults to ask");
}

// Compiling stops at the first faulty rule in list order and reports one fault. Within a rule, a
// missing action is reported before a bad glob, and a bad tool glob before a bad path glob. The
// rules here carry two faults, or sit beside another faulty rule, to pin that order.
TEST(PolicyEngine, CompileFaults) {
  Rule no_action = rule("first", std::nullopt);
  // This glob is broken too, yet the first row expects the missing action to be reported.
  no_action.path = "[a-";
  Rule bad_glob = rule("second", Action::Deny);
  bad_glob.executable = "ok";
  bad_glob.path = "[a-";
  Rule bad_tool = rule("third", Action::Allow);
  bad_tool.path = "[z-a]";
  bad_tool.tool = "{x";
  struct Case {
    std::vector<Rule> rules;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{no_action, bad_glob}, "rule 'first' is missing an action (allow|deny|ask)"},
      {{bad_glob, no_action},
       "rule 'second': invalid glob '[a-': error parsing glob '[a-': unclosed character class; missing ']'"},
      {{bad_tool}, "rule 'third': invalid glob '{x': error parsing glob '{x': unclosed alternate group; missing '}'"},
  };
  for (const auto& c : cases) {
    auto e = PolicyEngine::compile({1, "", {}, c.rules});
    // Fatal on purpose: the next line reads the error, which exists only if compiling failed.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), c.error);
  }
  // An allow rule with only a reason compiles (and never matches).
  Rule only_reason = rule("r", Action::Allow);
  only_reason.reason = "x";
  EXPECT_TRUE(PolicyEngine::compile({1, "", {}, {only_reason}}).has_value());
}

TEST(PolicyEngine, RevisionDigestsTheCompactDocument) {
  // The exact bytes that are hashed: no spaces, fields in the order version, preset, defaults,
  // rules, and the default keys sorted by name. The two raw literals are joined with nothing
  // between them. A change in how documents are serialized changes the revision and fails here.
  const std::string observe_json =
      R"({"version":1,"preset":"observe","defaults":{"credential":"allow","destructive":"allow","exec":"allow",)"
      R"("network":"allow","read_only":"allow","unknown":"allow","write":"allow"},"rules":[]})";
  const PolicyEngine observe = compiled(*presets::by_name("observe"));
  EXPECT_EQ(observe.revision(), util::crypto::sha256_hex(observe_json));

  // sha256sum over the same bytes agrees.
  test::TempDir dir;
  const std::string file = dir.file("observe.json");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the child reads it. Binary mode keeps the bytes as they are.
  std::ofstream(file, std::ios::binary) << observe_json;
  test::ChildProcess sum("/usr/bin/sha256sum", {file}, {});
  ASSERT_TRUE(sum.started());
  ASSERT_EQ(sum.wait_exit(std::chrono::seconds(30)), 0);
  // sha256sum prints the digest first and the file name after it. A SHA-256 in hex is 64
  // characters, so only those are compared.
  EXPECT_EQ(sum.out().substr(0, 64), observe.revision());

  // Equal documents, equal revisions; any change of order, label, default or
  // rule changes it.
  PolicyFile dev = presets::developer();
  // The document is passed by value, so dev stays intact and can serve as the base for the
  // variants below.
  const std::string base = compiled(dev).revision();
  EXPECT_EQ(compiled(presets::developer()).revision(), base);
  PolicyFile swapped = dev;
  // The same rules in another order count as another document, even where both orders would decide
  // alike.
  std::swap(swapped.rules[0], swapped.rules[1]);
  PolicyFile relabelled = dev;
  relabelled.preset = "developer+workspace";
  PolicyFile redefaulted = dev;
  redefaulted.defaults["exec"] = Action::Deny;
  PolicyFile rereasoned = dev;
  // Only the wording changes, not what the rule matches, and the revision still has to move. The
  // index needs the preset to hold at least three rules.
  rereasoned.rules[2].reason = "GPG keyring.";
  for (const PolicyFile& f : {swapped, relabelled, redefaulted, rereasoned})
    EXPECT_NE(compiled(f).revision(), base) << f.to_compact_json();
}

// A layered engine decides each call by both policies and returns the stricter decision whole,
// with that side's rule id and reason. For an exec call the layered rule allows and the developer
// floor asks by default, so the answer is ask under "default:exec".
TEST(PolicyEngine, LayeredDecisionIsNeverLooserThanItsFloor) {
  Rule allow_exec = rule("ws-allow-exec", Action::Allow);
  allow_exec.tool_class = ToolClass::Exec;
  Rule ask_exec = rule("ws-ask-exec", Action::Ask);
  ask_exec.tool_class = ToolClass::Exec;
  Rule deny_write = rule("ws-deny-write", Action::Deny);
  deny_write.tool_class = ToolClass::Write;
  PolicyFile layered{1, "observe+workspace", {}, {allow_exec, deny_write}};
  // Every class defaults to allow here, so the layered policy is as loose as it can be apart from
  // its one deny. A stricter answer for any class but write must then come from the floor.
  for (auto c : ToolClass::kAll) layered.defaults[std::string(ToolClass(c).as_str())] = Action::Allow;

  auto engine = PolicyEngine::compile_layered(layered, presets::developer());
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(engine->preset(), "observe+workspace");
  ASSERT_NE(engine->floor(), nullptr);
  // The floor is stricter: its decision stands.
  expect_decision(engine->evaluate(call(ToolClass::Exec)), Action::Ask, "default:exec",
                  "no rule matched; class 'exec' defaults to ask");
  expect_decision(engine->evaluate(call(ToolClass::Credential, {"/h/.ssh/k"})), Action::Deny, "deny-ssh-keys",
                  "path '/h/.ssh/k' matches '**/.ssh/**' \xE2\x80\x94 SSH private key material must never enter "
                  "agent context");
  // The layered policy is stricter: its decision stands.
  expect_decision(engine->evaluate(call(ToolClass::Write)), Action::Deny, "ws-deny-write", "class is 'write'");
  // A tie keeps the layered rule.
  expect_decision(engine->evaluate(call(ToolClass::ReadOnly)), Action::Allow, "default:read_only",
                  "no rule matched; class 'read_only' defaults to allow");
  // Both sides ask for exec, the floor by "default:exec" and the layered policy by its own rule,
  // so the rule id shows which side a tie keeps.
  auto tie = PolicyEngine::compile_layered({1, "x", {}, {ask_exec}}, presets::developer());
  ASSERT_TRUE(tie.has_value());
  expect_decision(tie->evaluate(call(ToolClass::Exec)), Action::Ask, "ws-ask-exec", "class is 'exec'");

  // The revision covers the floor too: the same layered document over
  // another floor decides differently and is another revision.
  auto over_locked = PolicyEngine::compile_layered(layered, presets::locked_down());
  ASSERT_TRUE(over_locked.has_value());
  // The developer floor gave ask for this same call. The locked-down floor denies exec by default,
  // so the result tightens though the layered document is unchanged.
  EXPECT_EQ(over_locked->evaluate(call(ToolClass::Exec)).action, Action::Deny);
  EXPECT_NE(over_locked->revision(), engine->revision());
  // The same document compiled without a floor must not share a revision with the layered engine,
  // since the two can decide differently.
  EXPECT_NE(engine->revision(), compiled(layered).revision());
}

// Builds a call as above and adds the working directory, against which relative paths are
// resolved.
PolicyContext at(ToolClass c, std::vector<std::string> paths, std::string cwd) {
  PolicyContext ctx = call(c, std::move(paths));
  ctx.cwd = std::move(cwd);
  return ctx;
}

// A relative path is the file the tool opens in its working directory, "~"
// its home, and "." and ".." are read as the file system reads them.
TEST(PolicyEngine, PathsAsTheToolOpensThem) {
  PolicyFile f = presets::developer();
  Rule root_keys = rule("root-keys", Action::Deny);
  root_keys.path = "/root/.ssh/**";
  f.rules.insert(f.rules.begin(), root_keys);
  PolicyEngine engine = compiled(f);
  // Supplies the home folder that "~" stands for. Without it "~/.ssh/id_rsa" could not be matched
  // against a rule on /root.
  engine.set_site({.home = "/root"});
  struct Case {
    PolicyContext ctx;
    std::string rule_id;
  };
  // For example, "../root/./.ssh//id_rsa" in /tmp becomes /tmp/../root/.ssh/id_rsa and then
  // /root/.ssh/id_rsa: the ".." drops tmp, and the "." and the doubled slash vanish.
  const std::vector<Case> cases = {
      {at(ToolClass::ReadOnly, {".ssh/id_rsa"}, "/root"), "root-keys"},
      {at(ToolClass::ReadOnly, {"root/.ssh/id_rsa"}, "/"), "root-keys"},
      {at(ToolClass::ReadOnly, {"../root/./.ssh//id_rsa"}, "/tmp"), "root-keys"},
      {at(ToolClass::ReadOnly, {"/tmp/../root/.ssh/id_rsa"}, ""), "root-keys"},
      {at(ToolClass::ReadOnly, {"~/.ssh/id_rsa"}, ""), "root-keys"},
      // Without a working directory a relative path is matched as written.
      {at(ToolClass::ReadOnly, {"root/.ssh/id_rsa"}, ""), "deny-ssh-keys"},
      // Neighbours keep their decisions.
      {at(ToolClass::ReadOnly, {"README.md"}, "/root"), "default:read_only"},
      {at(ToolClass::ReadOnly, {"/root/.sshx/k"}, "/"), "default:read_only"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.evaluate(c.ctx).rule_id, c.rule_id) << c.ctx.paths[0];

  // Each path yields its written form, followed by its resolved form if that differs. "a/../b" in
  // /w adds /w/b, "~" adds /h, and "/x" is already resolved and appears once. Rules can match
  // either form.
  EXPECT_EQ(path_forms({"a/../b", "/x", "~"}, "/w", "/h"),
            (std::vector<std::string>{"a/../b", "/w/b", "/x", "~", "/h"}));
}

// A directory holds what a rule names below it: searching ~/.ssh reads the
// keys. Only folders named by the rule's literal components count, and allow
// rules do not stretch to the folders around what they allow.
TEST(PolicyEngine, ADirectoryNamesWhatIsInIt) {
  PolicyFile f = presets::developer();
  Rule pem = rule("pem", Action::Deny);
  pem.path = "**/*.pem";
  Rule project = rule("project", Action::Allow);
  project.path = "/work/proj/**";
  Rule asked = rule("asked", Action::Ask);
  // Only /srv is a literal folder here, because the next component is a brace group. So a call on
  // /srv is asked about, while /srv/b is not taken as a folder leading to the data.
  asked.path = "/srv/{a,b/c}/**/data";
  f.rules = {pem, project, asked};
  const auto builtin = presets::builtin_rules();
  // The built-in rules go last, which does not weaken them: a matching deny still wins over the
  // allow and ask rules ahead of it.
  f.rules.insert(f.rules.end(), builtin.begin(), builtin.end());
  f.defaults["read_only"] = Action::Ask;
  PolicyEngine engine = compiled(f);
  engine.set_site({.home = "/root"});
  struct Case {
    std::string path;
    std::string rule_id;
  };
  const std::vector<Case> cases = {
      {"~/.ssh", "deny-ssh-keys"},
      {"/root/.ssh", "deny-ssh-keys"},
      {"/root/.ssh/", "deny-ssh-keys"},
      {"~/.aws", "deny-aws-credentials"},
      {"~/.gnupg", "deny-gnupg"},
      {"~", "default:read_only"},
      {"/", "default:read_only"},
      {"/x/y", "default:read_only"},
      {"/x/y/z.pem", "pem"},
      {"/work/proj/a", "project"},
      {"/work/proj", "default:read_only"},
      {"/work", "default:read_only"},
      {"/srv", "asked"},
      {"/srv/b", "default:read_only"},
      {"/srv/data", "default:read_only"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine.evaluate(at(ToolClass::ReadOnly, {c.path}, "/")).rule_id, c.rule_id) << c.path;
  const PolicyDecision d = engine.evaluate(at(ToolClass::ReadOnly, {"/root/.ssh"}, "/"));
  // The evidence shows the folder as the call named it beside the rule's full glob, not a
  // shortened one.
  EXPECT_EQ(d.reason,
            "path '/root/.ssh' matches '**/.ssh/**' \xE2\x80\x94 SSH private key material must never enter agent "
            "context");
}

// The built-in rule ahead of every policy: the agent does not write the
// guard's own files.
TEST(PolicyEngine, GuardsItsOwnFiles) {
  PolicyFile open = presets::by_name("observe").value();
  Rule allow_all = rule("allow-all", Action::Allow);
  allow_all.tool = "*";
  // With this rule the policy allows every call by itself, so any ask or deny below must come from
  // the guard.
  open.rules = {allow_all};
  const PolicySite site{.home = "/root",
                        .state_dir = "/root/.zentu",
                        .settings_files = {"/root/.claude/settings.json", "/w/.claude/settings.local.json"},
                        .guard = Action::Ask};
  PolicyEngine engine = compiled(open);
  engine.set_site(site);
  struct Case {
    ToolClass cls;
    std::string path;
    Action action;
  };
  // "~" and relative paths are resolved before the guard compares them:
  // ".claude/settings.local.json" in /w is the second settings file. The state folder is matched
  // by whole path components, so /root/.zentu-other is outside it, and a settings file must match
  // to its last character, so ".jsonx" is not one.
  const std::vector<Case> cases = {
      {ToolClass::Write, "/root/.zentu/zentu-policy.yaml", Action::Ask},
      {ToolClass::Write, "~/.zentu/trust.json", Action::Ask},
      {ToolClass::Write, "/root/.claude/settings.json", Action::Ask},
      {ToolClass::Write, ".claude/settings.local.json", Action::Ask},
      {ToolClass::Exec, "/root/.zentu", Action::Ask},
      // Reads, and writes elsewhere, are the policy's own.
      {ToolClass::ReadOnly, "/root/.zentu/zentu-policy.yaml", Action::Allow},
      {ToolClass::Write, "/root/.zentu-other/x", Action::Allow},
      {ToolClass::Write, "/w/.claude/settings.local.jsonx", Action::Allow},
      {ToolClass::Write, "/w/README.md", Action::Allow},
  };
  for (const auto& c : cases) {
    const PolicyDecision d = engine.evaluate(at(c.cls, {c.path}, "/w"));
    EXPECT_EQ(d.action, c.action) << c.path;
    if (c.action == Action::Ask) {
      EXPECT_EQ(d.rule_id, kGuardRuleId);
      // The guard's reason names the resolved, absolute path even where the call wrote "~" or a
      // relative one.
      EXPECT_NE(d.reason.find("path '/"), std::string::npos) << d.reason;
    }
  }
  EXPECT_EQ(engine.evaluate(at(ToolClass::Write, {"/root/.zentu/pins.json"}, "/")).reason,
            "path '/root/.zentu/pins.json' is a file of the guard itself \xE2\x80\x94 " + std::string(kGuardReason));

  PolicySite locked = site;
  locked.guard = Action::Deny;
  // Setting a site again replaces the earlier one without recompiling, and the next call already
  // follows the new guard action.
  engine.set_site(locked);
  EXPECT_EQ(engine.evaluate(at(ToolClass::Write, {"/root/.zentu/x"}, "/")).action, Action::Deny);
  PolicySite observing = site;
  // An empty guard action switches the guard off, and the policy's own allow-all decides again.
  observing.guard.reset();
  engine.set_site(observing);
  EXPECT_EQ(engine.evaluate(at(ToolClass::Write, {"/root/.zentu/x"}, "/")).action, Action::Allow);

  // A policy's own deny stands over the guard's ask.
  PolicyFile strict = presets::developer();
  Rule deny_zentu = rule("no-zentu", Action::Deny);
  deny_zentu.path = "**/.zentu/**";
  strict.rules.insert(strict.rules.begin(), deny_zentu);
  PolicyEngine strict_engine = compiled(strict);
  strict_engine.set_site(site);
  // The guard matches this write too, but it asks, and a deny outranks an ask wherever the two
  // come from.
  EXPECT_EQ(strict_engine.evaluate(at(ToolClass::Write, {"/root/.zentu/x"}, "/")).rule_id, "no-zentu");
}

// Eight threads make 2000 calls each on one const engine, 16000 in all, so evaluating must not
// depend on unguarded shared state. Each answer has to be the one a single thread would get.
TEST(PolicyEngine, SharedByManyThreads) {
  const PolicyEngine engine = compiled(presets::developer());
  const std::vector<std::pair<PolicyContext, std::string>> calls = {
      {call(ToolClass::ReadOnly, {"/home/u/.ssh/id_rsa"}), "deny-ssh-keys"},
      {call(ToolClass::Network, {}, {"sensitive_read"}), "trifecta-network-after-sensitive-read"},
      {call(ToolClass::Write, {"/w/a"}), "default:write"},
  };
  std::vector<std::thread> threads;
  // Atomic because every thread may add to it. The threads only count, and the check itself runs
  // once on the main thread.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes it while earlier threads are
    // running. The engine, calls and counter are captured by reference and must outlive the
    // threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Adding the thread number shifts the starting point: thread 0 begins with the first call,
        // thread 1 with the second, so different calls tend to be evaluated at the same time.
        const auto& [ctx, id] = calls[static_cast<std::size_t>(i + t) % calls.size()];
        if (engine.evaluate(ctx).rule_id != id) ++wrong;
      }
    });
  }
  // Joining comes before the count is read, so no thread is still adding to it. Destroying a
  // thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zentu::policy
