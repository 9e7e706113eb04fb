#pragma once
// The pieces of the tool-call gate that do not need the governance state:
// the size limit of a call's arguments, the risk labels of a call, the
// schema verdict as the mode reports it, and the refusal texts that name a
// command for the user to run.

#include <cstddef>
#include <string>
#include <string_view>

#include "policy/engine.hpp"
#include "schema/limits.hpp"

namespace zentu::mcp::wrap {

// Arguments whose compact JSON is longer are refused before anything else
// (exactly this many bytes pass).
inline constexpr std::size_t kMaxArgumentBytes = 1048576;

// The risk labels of a call, sorted, each once, joined by ",": the class
// (destructive; credential → credential_input; network → network_egress and
// untrusted_web), a sensitive path among the context's paths
// (sensitive_read), credential material in `arguments_json`, the compact
// JSON of the arguments (credential_input).
std::string signal_tokens(const policy::PolicyContext& context, std::string_view arguments_json);

// The verdict as the mode reports it: enforcing turns the would-be verdicts
// into their enforced form, the other modes the enforced ones into their
// would-be form; any other verdict stays.
zentu_schema::validate::SchemaVerdict verdict_for_mode(zentu_schema::validate::SchemaVerdict verdict, bool enforce);

// The refusal of a call to a quarantined tool, naming the repin command.
std::string quarantine_message(std::string_view tool, std::string_view server);

// What the approval refusal names: the call, and the command that grants it.
struct ApprovalHint {
  std::string_view tool;
  std::string_view reason;
  std::string_view server;
  std::string_view args_hash;
  std::string_view schema_digest;  // empty: the tool has no admitted schema
  std::string_view task_id;        // empty: the call names no task
};

// "[ZENTU APPROVAL REQUIRED] '<tool>' needs approval (<reason>). Grant it
// with: zentu-proxy approve --server S --tool T --args-hash H", then
// " --schema-digest D" and " --task-id I" when they are known. A grant is
// keyed on the schema digest too, so the command must name it to match.
// The words of the command are shell-quoted where they need it.
std::string approval_message(const ApprovalHint& hint);

}  // namespace zentu::mcp::wrap
