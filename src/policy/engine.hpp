#pragma once
// The compiled tool policy and its deny-first decision for one tool call.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/document.hpp"
#include "policy/glob.hpp"
#include "util/result.hpp"

namespace zentu::policy {

// The facts of one tool call that rules test. `extract_features` fills the
// three lists from the call's arguments.
struct PolicyContext {
  std::string tool;
  std::string server;  // the MCP server's name; "claude-code" for the hook
  ToolClass tool_class = ToolClass::Unknown;
  std::vector<std::string> paths;
  std::vector<std::string> domains;
  std::vector<std::string> executables;
  std::string server_digest;             // empty when the caller has none
  std::vector<std::string> data_labels;  // the calling session's labels
  // The working directory the tool will use: relative paths are resolved
  // against it before rules match. Empty when unknown.
  std::string cwd;
};
using ToolCallContext = PolicyContext;

struct PolicyDecision {
  Action action = Action::Ask;
  std::string rule_id;  // the deciding rule's id, or "default:<class>"
  std::string reason;   // the evidence, then " — " and the rule's reason
};

// One rule ready for matching.
struct CompiledRule {
  std::string id;
  Action action;
  std::optional<ToolClass> tool_class;
  std::optional<std::string> server_digest;
  std::optional<std::string> data_label;
  std::optional<std::string> reason;
  std::optional<Glob> tool{};
  std::optional<Glob> server{};
  std::optional<Glob> path{};
  std::optional<Glob> domain{};
  std::optional<Glob> executable{};
  // For a deny or ask rule: its path glob with one or more trailing
  // components removed, each ending in a literal component. A directory that
  // one of them matches holds what the rule names.
  std::vector<Glob> path_parents{};
};

// The built-in rule that keeps the guard's own files (the state directory,
// the agent's hook settings) from being written by the agent.
inline constexpr std::string_view kGuardRuleId = "builtin:guard-own-files";
inline constexpr std::string_view kGuardReason =
    "the policy, trust store, pins, tokens, approvals and the agent's hook settings are changed by the user, not "
    "by an agent";

// Where a policy is used: what the engine needs to read a path as the tool
// will open it and to keep the guard's own files from the agent.
struct PolicySite {
  std::string home{};  // "~" stands for it; empty: not expanded
  // Absolute; empty when there is none. Every file in it is the guard's own.
  std::string state_dir{};
  // The agent's settings files that hold the hooks (absolute).
  std::vector<std::string> settings_files{};
  // What a write to one of those files gets: ask, deny, or none (observe).
  std::optional<Action> guard{};
};

// What a policy may cost besides its number of rules (kMaxRules), counted
// after YAML aliases are expanded: a policy file may be written by the
// agent, and the hook compiles it on every call. With these bounds the
// largest policy compiles in a few tens of milliseconds
// (bench/bench_policy.cpp shows it).
//
// The bytes of every glob that is compiled, the directory forms of path
// globs included.
inline constexpr std::size_t kMaxGlobBytesTotal = 128 * 1024;

// Immutable once compiled: any number of threads may evaluate against one
// engine at once, without locks. Copies share the compiled globs.
class PolicyEngine {
 public:
  // Fails with "rule '{id}' is missing an action (allow|deny|ask)" or the
  // invalid-glob text of `compile_glob`, for the first failing rule in file
  // order; and with "policy too large: ..." over a bound above.
  static util::Result<PolicyEngine, std::string> compile(PolicyFile file);

  // A policy laid over a floor that it may only tighten: each decision is
  // the stricter of the two (deny > ask > allow), the layered one on a tie.
  // The floor is the policy without the workspace file, which the agent
  // itself can write.
  static util::Result<PolicyEngine, std::string> compile_layered(PolicyFile layered, PolicyFile floor);

  // Deny rules, then ask rules, then allow rules, each in file order; the
  // first rule whose every set condition holds decides. A rule that sets no
  // condition never matches. Else the class default (ask when the class has
  // no entry). Never fails.
  PolicyDecision evaluate(const PolicyContext& context) const;

  // Sets where the policy is used (also for the floor). Call before the
  // engine is shared.
  void set_site(const PolicySite& site);
  const PolicySite& site() const { return site_; }

  // 64 lowercase hex digits: SHA-256 of the document's compact JSON (for a
  // layered engine, of the document's and then the floor's compact JSON, so
  // two engines that can decide differently never share a revision).
  const std::string& revision() const { return revision_; }

  // The document as compiled, and its preset label.
  const PolicyFile& source() const { return source_; }
  const std::string& preset() const { return source_.preset; }
  // The floor of a layered engine; null otherwise.
  const PolicyEngine* floor() const { return floor_.get(); }

 private:
  PolicyDecision evaluate_own(const PolicyContext& context, const std::vector<std::string>& paths) const;
  std::optional<PolicyDecision> guard(const PolicyContext& context, const std::vector<std::string>& paths) const;

  PolicyFile source_;
  std::vector<CompiledRule> deny_;
  std::vector<CompiledRule> ask_;
  std::vector<CompiledRule> allow_;
  std::array<Action, ToolClass::kAll.size()> class_defaults_{};
  std::shared_ptr<const PolicyEngine> floor_;
  PolicySite site_;
  std::string revision_;
};

// The forms of the call's paths that rules match: each path as written, and
// when it differs, its absolute form: a "file:" URL read as its path, "~"
// read as the home directory, a relative path resolved against `cwd` (when
// that is absolute), and "." and ".." components and repeated "/" removed.
std::vector<std::string> path_forms(const std::vector<std::string>& paths, std::string_view cwd, std::string_view home);

// The process's working directory (empty when it cannot be read), read
// once: the working directory a child started by this process inherits.
const std::string& process_working_directory();

// The effective policy of a workspace and a state directory (either may be
// absent), compiled: `resolve_policy` then `PolicyEngine::compile`, with the
// policy without the workspace file as the floor when a workspace file was
// laid over it. Errors are those texts, unchanged.
util::Result<PolicyEngine, std::string> load_policy(const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& state);

}  // namespace zentu::policy
