/*
 * Builds complete policy documents in memory, each pairing one default action per tool class with
 * a list of deny rules. The two stricter presets share one rule list and differ only in their
 * defaults; the third carries no rules. Since the engine tries deny rules before class defaults, a
 * rule here overrides even a class that a preset allows. Lookup by name builds a fresh document on
 * each call, so a caller can change its copy freely.
 */
#include "policy/presets.hpp"

namespace zentu::policy::presets {

namespace {

// Sets no tool class, so the glob applies to a call of any class that names a matching path.
Rule path_rule(const char* id, const char* glob, const char* reason) {
  Rule r;
  r.id = id;
  r.action = Action::Deny;
  r.path = glob;
  r.reason = reason;
  return r;
}

// A preset: every class gets its entry.
PolicyFile preset(const char* name, Action read_only, Action write, Action destructive, Action credential,
                  Action network, Action exec, Action unknown, std::vector<Rule> rules) {
  PolicyFile f;
  f.version = 1;
  f.preset = name;
  // A class without an entry would fall back to ask, which is weaker than the deny that
  // locked-down wants, so a new class needs an entry here.
  f.defaults = {
      {"read_only", read_only}, {"write", write}, {"destructive", destructive}, {"credential", credential},
      {"network", network},     {"exec", exec},   {"unknown", unknown},
  };
  f.rules = std::move(rules);
  return f;
}

}  // namespace

std::vector<Rule> builtin_rules() {
  std::vector<Rule> rules;
  // Matches ".ssh/id_rsa" and "/home/u/.ssh/id_rsa", but not a bare ".ssh", because the trailing
  // part needs a "/".
  rules.push_back(path_rule("deny-ssh-keys", "**/.ssh/**", "SSH private key material must never enter agent context"));
  rules.push_back(path_rule("deny-aws-credentials", "**/.aws/credentials", "cloud credentials"));
  rules.push_back(path_rule("deny-gnupg", "**/.gnupg/**", "GPG keyring"));
  rules.push_back(path_rule("deny-netrc", "**/.netrc", "stored machine credentials"));

  // Both conditions must hold: a network call passes this rule until its session carries the
  // label.
  Rule trifecta;
  trifecta.id = "trifecta-network-after-sensitive-read";
  trifecta.action = Action::Deny;
  trifecta.tool_class = ToolClass::Network;
  trifecta.data_label = "sensitive_read";
  trifecta.reason =
      "lethal trifecta: session already read sensitive data after untrusted content \xE2\x80\x94 blocking network "
      "egress";
  rules.push_back(std::move(trifecta));

  // With the label as its only condition, this rule denies calls of every class.
  Rule drift;
  drift.id = "deny-drifted-tools";
  drift.action = Action::Deny;
  drift.data_label = "tool_drift";
  drift.reason = "tool metadata changed after approval (rug-pull quarantine)";
  rules.push_back(std::move(drift));
  return rules;
}

PolicyFile observe() {
  const Action a = Action::Allow;
  // With an empty rule list, even a path under ".ssh" gets the class default, allow.
  return preset("observe", a, a, a, a, a, a, a, {});
}

PolicyFile developer() {
  // The actions are positional and share one type, so a swapped pair would still compile.
  return preset("developer", Action::Allow, Action::Allow, Action::Ask, Action::Ask, Action::Allow, Action::Ask,
                Action::Ask, builtin_rules());
}

PolicyFile locked_down() {
  return preset("locked-down", Action::Ask, Action::Ask, Action::Deny, Action::Deny, Action::Deny, Action::Deny,
                Action::Deny, builtin_rules());
}

std::optional<PolicyFile> by_name(std::string_view name) {
  if (name == "observe") return observe();
  if (name == "developer") return developer();
  if (name == "locked-down" || name == "locked_down") return locked_down();
  return std::nullopt;
}

}  // namespace zentu::policy::presets
