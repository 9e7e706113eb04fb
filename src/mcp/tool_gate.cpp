// The tool-call gate and the secret scan of tool results.

#include "mcp/tool_gate.hpp"

#include <algorithm>
#include <vector>

#include "graph/secrets.hpp"
#include "guardrail/redact.hpp"
#include "mcp/wrap.hpp"
#include "policy/features.hpp"
#include "schema/jcs.hpp"
#include "types/reason.hpp"
#include "util/shell.hpp"

namespace zentu::mcp::wrap {

using flight_recorder::FlightKind;
using zentu_schema::validate::SchemaVerdict;

// The labels are views of string literals, so the vector copies no text. The class gives up to two
// labels, and the paths and the argument text may each add one. For example, a Network call with a
// sensitive path and a secret in its arguments gives
// "credential_input,network_egress,sensitive_read,untrusted_web".
std::string signal_tokens(const policy::PolicyContext& context, std::string_view arguments_json) {
  std::vector<std::string_view> labels;
  switch (context.tool_class) {
    case policy::ToolClass::Destructive: labels.push_back("destructive"); break;
    case policy::ToolClass::Credential: labels.push_back("credential_input"); break;
    case policy::ToolClass::Network:
      labels.push_back("untrusted_web");
      labels.push_back("network_egress");
      break;
    default: break;
  }
  if (std::any_of(context.paths.begin(), context.paths.end(),
                  [](const std::string& p) { return graph::is_sensitive_path(p); }))
    labels.push_back("sensitive_read");
  if (!graph::scan_secrets(arguments_json).empty()) labels.push_back("credential_input");
  // std::unique drops only neighbouring duplicates, so the sort must come first. A Credential call
  // whose arguments also hold a secret pushes credential_input twice and reports it once.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string out;
  for (auto l : labels) {
    if (!out.empty()) out.push_back(',');
    out += l;
  }
  return out;
}

// The result only words the recorded event. Whether the call is refused hangs on the outcome's
// validity and on `enforce`, in the gate itself. With `enforce`, WouldDeny is reported as Denied;
// without it, Denied becomes WouldDeny.
SchemaVerdict verdict_for_mode(SchemaVerdict verdict, bool enforce) {
  if (enforce) {
    if (verdict == SchemaVerdict::WouldQuarantine) return SchemaVerdict::Quarantined;
    if (verdict == SchemaVerdict::WouldDeny) return SchemaVerdict::Denied;
  } else {
    if (verdict == SchemaVerdict::Quarantined) return SchemaVerdict::WouldQuarantine;
    if (verdict == SchemaVerdict::Denied) return SchemaVerdict::WouldDeny;
  }
  return verdict;
}

// The tool stands in prose between plain quotes, while the server is a word of the command to
// paste and so goes through quote_word.
std::string quarantine_message(std::string_view tool, std::string_view server) {
  return "[ZENTU QUARANTINE] tool '" + std::string(tool) +
         "' metadata changed after approval. Review it, then run: zentu-proxy mcp repin --server " +
         util::shell::quote_word(server);
}

std::string approval_message(const ApprovalHint& h) {
  using util::shell::quote_word;
  std::string m = "[ZENTU APPROVAL REQUIRED] '" + std::string(h.tool) + "' needs approval (" + std::string(h.reason) +
                  "). Grant it with: zentu-proxy approve --server " + quote_word(h.server) + " --tool " +
                  quote_word(h.tool) + " --args-hash " + quote_word(h.args_hash);
  // An empty digest or task id leaves its flag out altogether, so the command does not pass an
  // empty word for something unknown.
  if (!h.schema_digest.empty()) m += " --schema-digest " + quote_word(h.schema_digest);
  if (!h.task_id.empty()) m += " --task-id " + quote_word(h.task_id);
  return m;
}

namespace {

// These live as long as the program because member() and the gate hand out references to them.
const json::Value kNull;
const json::Value kNoArguments = json::Value::object();

// The member `name` of an object, or null.
const json::Value& member(const json::Value& v, std::string_view name) {
  // A value that is not an object, a missing member and an explicit null all read as null, so
  // lookups can be chained without checking each level. The reference may point into `v`, which
  // must outlive it.
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it != v.end() ? *it : kNull;
}

// Error paths quote the caller's keys: what is recorded carries none of
// the secrets they may hold.
std::string without_secrets(std::string_view text) {
  // The map is local and dropped on return; only the redacted text leaves.
  guardrail::redactor::RedactionMap map;
  return guardrail::redactor::redact_text(text, map);
}

// The errors' texts joined by "; ", or the reason when there are none.
std::string error_text(const zentu_schema::validate::ArgumentValidation& outcome) {
  if (outcome.errors.empty()) return outcome.reason;
  std::string out;
  for (const auto& e : outcome.errors) {
    if (!out.empty()) out += "; ";
    out += e.display();
  }
  return out;
}

}  // namespace

// Returns a refusal, or nothing when the call may go on. With `deferred` given, nothing can also
// mean that an approval is still open, so the caller must look there before forwarding. The
// coroutine keeps references into `message`, so both must outlive it. The flag passed after an
// event's text follows the outcome: `enforce` where only that mode refuses, true where every mode
// does, false for a call let through.
boost::asio::awaitable<std::optional<Refusal>> Governance::gate_tool_call(const json::Value& message,
                                                                          std::optional<ApprovalQuestion>* deferred) {
  const json::Value& params = member(message, "params");
  const json::Value& name = member(params, "name");
  const std::string tool = name.is_string() ? name.get<std::string>() : std::string("unknown");
  // MCP arguments are an object: a call without them has none, which reads
  // as `{}`; present arguments of another type are refused below.
  const json::Value& arguments =
      params.is_object() && params.contains("arguments") ? member(params, "arguments") : kNoArguments;
  const trace::TraceContext trace = trace::TraceContext::from_rpc_params(params);
  // Under a verified envelope `_meta` may only name the agent instance.
  const identity_ctx::IdentityContext who = identity.for_call(member(params, "_meta"));

  // The compact text is also what the secret scan of the arguments reads.
  const std::string arguments_json = json::to_compact(arguments);
  // This runs before the kill switch, so an enforced oversized call gets the invalid-params code
  // even while tools are halted. Outside enforcement the call is recorded and goes on through the
  // remaining checks.
  if (arguments_json.size() > kMaxArgumentBytes) {
    event(FlightKind::ToolDenied, tool, "schema:arguments_oversized", enforce);
    if (enforce) co_return Refusal{kInvalidParamsCode, "[ZENTU SCHEMA] arguments oversized"};
  }

  // Not tied to `enforce`: an engaged switch refuses in every mode.
  if (kill_switch.load()) {
    event(FlightKind::ToolDenied, tool, "kill switch engaged (tools halted)", true);
    co_return Refusal{kKillSwitchCode, std::string(kKillSwitchMessage)};
  }

  // While the gate is not `active` the table is not consulted, although listings fill it in every
  // mode. The lock is released at the end of the condition, before the event is written.
  if (active && quarantined.lock()->contains(tool)) {
    event(FlightKind::ToolDenied, tool, "tool metadata drifted from approved baseline (quarantined)", true);
    co_return Refusal{kRefusedCode, quarantine_message(tool, server)};
  }

  // Not a call any schema or server could honour, whatever the mode: a
  // schema without a root "type":"object" would otherwise take it.
  if (!arguments.is_object()) {
    event(FlightKind::ToolDenied, tool, "schema:arguments_not_object", true);
    co_return Refusal{kInvalidParamsCode, "[ZENTU SCHEMA] arguments must be an object"};
  }

  std::shared_ptr<const zentu_schema::validate::AdmittedSchema> admitted;
  {
    // The shared pointer is copied out under the lock, so validation runs without holding it, and
    // a tools/list reply that erases the entry meanwhile cannot destroy the schema in use.
    auto table = admitted_schemas.lock();
    if (auto it = table->find(tool); it != table->end()) admitted = it->second;
  }
  if (!admitted) {
    // A tool in this table was listed with a schema that admission did not take. A tool in neither
    // table has no schema to check against and passes this step without an event.
    if (tool_schemas.lock()->contains(tool)) {
      event(FlightKind::ToolDenied, tool, "schema:validation_unavailable (not admitted)", enforce);
      if (enforce) co_return Refusal{kInvalidParamsCode, "[ZENTU SCHEMA] tool schema not admitted"};
    }
  } else {
    // Waits for the worker pool for at most the validation deadline.
    const auto outcome = admitted->validate_value(arguments);
    if (!outcome.valid) {
      const std::string errors = error_text(outcome);
      const auto verdict = verdict_for_mode(outcome.verdict, enforce);
      event(FlightKind::ToolDenied, tool,
            without_secrets("schema:" + std::string(zentu_schema::validate::debug_name(verdict)) + ": " + errors),
            enforce);
      if (enforce) co_return Refusal{kInvalidParamsCode, "[ZENTU SCHEMA] arguments rejected: " + errors};
    }
  }

  // A value the canonical form cannot hold has no digest: the envelope and
  // the grants then see an unknown one.
  auto digest = zentu_schema::jcs::args_hash(arguments);
  // An empty string stands for an unknown digest; the task gate turns it into an absent value
  // before checking capabilities.
  const std::string args_hash = digest ? std::move(*digest) : std::string();
  const std::string_view schema_digest = admitted ? std::string_view(admitted->digest()) : std::string_view();

  // Under a budget this call takes a slot, so it must run once per tool call and after the schema
  // checks, whose enforced refusals then cost nothing. A later refusal by policy or approval does
  // not give the slot back.
  const std::uint8_t task = task_gate.check_tool_call(
      {.server = server, .tool = tool, .schema_digest = schema_digest, .args_hash = args_hash});
  if (auto reason = zentu_types::reason::from_byte(task)) {
    const std::string name_text(zentu_types::reason::text(*reason));
    event_decision_traced(FlightKind::ToolDenied, tool, "task_envelope:" + name_text, enforce, "", "task-envelope",
                          name_text, trace, who);
    if (enforce) co_return Refusal{kRefusedCode, "[ZENTU TASK] " + name_text};
  }

  policy::PolicyContext context;
  context.server = server;
  context.tool = tool;
  context.tool_class = policy::classify_tool(tool);
  context.cwd = policy::process_working_directory();  // the server inherits it
  context.data_labels = session_labels();
  // Must come before evaluate() and signal_tokens(): the latter reads the context's paths, which
  // are not set anywhere above.
  policy::extract_features(arguments, context);
  const policy::PolicyDecision decision = policy.evaluate(context);
  const std::string provenance = signal_tokens(context, arguments_json);

  // A Deny refuses whatever the mode, unlike the schema and task checks. Ask leaves the switch and
  // becomes a question below.
  switch (decision.action) {
    case policy::Action::Allow:
      event_decision_traced(FlightKind::ToolCall, tool, "allowed by " + decision.rule_id + " (" + decision.reason + ")",
                            false, provenance, decision.rule_id, "allow", trace, who);
      co_return std::nullopt;
    case policy::Action::Deny:
      event_decision_traced(FlightKind::ToolDenied, tool,
                            "denied by " + decision.rule_id + " (" + decision.reason + ")", true, provenance,
                            decision.rule_id, "deny", trace, who);
      co_return Refusal{kRefusedCode, "[ZENTU POLICY] denied by rule '" + decision.rule_id + "': " + decision.reason};
    case policy::Action::Ask: break;
  }

  // The question carries everything ask_approval needs, since it may be asked after this coroutine
  // has ended. The schema digest is copied because its view points into `admitted`, which is
  // released here.
  ApprovalQuestion question{.tool = tool,
                            .args_hash = args_hash,
                            .schema_digest = std::string(schema_digest),
                            .rule_id = decision.rule_id,
                            .reason = decision.reason,
                            .provenance = provenance,
                            .trace = trace,
                            .who = who};
  // The caller takes over the wait and must pass the question to ask_approval itself; no event has
  // been recorded for the call yet.
  if (deferred != nullptr) {
    deferred->emplace(std::move(question));
    co_return std::nullopt;
  }
  auto asking = ask_approval(std::move(question));
  co_return co_await std::move(asking);
}

// Taking `q` by value keeps its strings in the coroutine's frame across the wait. The Governance
// object is not kept alive by it and must outlast the wait.
boost::asio::awaitable<std::optional<Refusal>> Governance::ask_approval(ApprovalQuestion q) const {
  auto asking = reporter.check_approval(server, q.tool, q.args_hash, q.who.task_id, q.schema_digest, q.reason);
  if (co_await std::move(asking)) {
    event_decision_traced(FlightKind::ToolCall, q.tool, "approved grant matched (" + q.rule_id + ")", false,
                          q.provenance, q.rule_id, "approved", q.trace, q.who);
    co_return std::nullopt;
  }
  // Anything but a true answer ends here as a refusal, in every mode.
  event_decision_traced(FlightKind::ToolDenied, q.tool,
                        "requires approval (" + q.rule_id + ", " + q.reason + ") \xE2\x80\x94 no grant found", true,
                        q.provenance, q.rule_id, "ask", q.trace, q.who);
  // The hint holds only views into `q` and `server`, which is enough because the message is built
  // before the coroutine ends. It names the same hash, digest and task id that were just looked
  // up, so a grant made with the command fits a repeat of this call.
  co_return Refusal{kRefusedCode, approval_message({.tool = q.tool,
                                                    .reason = q.reason,
                                                    .server = server,
                                                    .args_hash = q.args_hash,
                                                    .schema_digest = q.schema_digest,
                                                    .task_id = q.who.task_id})};
}

// Only records: the reply is neither changed nor held back, and a reply without finds leaves no
// event.
void Governance::scan_tool_output(std::string_view tool, std::string_view reply_text) {
  const auto found = graph::scan_secrets(reply_text);
  if (found.empty()) return;
  std::string names;
  for (auto n : found) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  // No call context reaches this point, so the event carries an empty trace and the process's
  // identity instead of the caller's.
  event_decision_traced(FlightKind::ToolCall, tool, "secret material detected in tool output: " + names, false,
                        "secret_output", "", "", trace::TraceContext{}, identity.process());
}

}  // namespace zentu::mcp::wrap
