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
};

// Immutable once compiled: any number of threads may evaluate against one
// engine at once, without locks. Copies share the compiled globs.
class PolicyEngine {
 public:
  // Fails with "rule '{id}' is missing an action (allow|deny|ask)" or the
  // invalid-glob text of `compile_glob`, for the first failing rule in file
  // order.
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
  PolicyDecision evaluate_own(const PolicyContext& context) const;

  PolicyFile source_;
  std::vector<CompiledRule> deny_;
  std::vector<CompiledRule> ask_;
  std::vector<CompiledRule> allow_;
  std::array<Action, ToolClass::kAll.size()> class_defaults_{};
  std::shared_ptr<const PolicyEngine> floor_;
  std::string revision_;
};

// The effective policy of a workspace and a state directory (either may be
// absent), compiled: `resolve_policy` then `PolicyEngine::compile`, with the
// policy without the workspace file as the floor when a workspace file was
// laid over it. Errors are those texts, unchanged.
util::Result<PolicyEngine, std::string> load_policy(const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& state);

}  // namespace zentu::policy
