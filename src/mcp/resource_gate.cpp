// The policy's deny rules over resources/read and prompts/get: what a
// resource URI or a prompt's arguments name is judged as a tool call's
// arguments would be, so that a path or host denied to tools/call is not
// reachable through them.

#include "graph/secrets.hpp"
#include "mcp/tool_gate.hpp"
#include "mcp/wrap.hpp"
#include "policy/features.hpp"

namespace zentu::mcp::wrap {

using flight_recorder::FlightKind;

namespace {

const json::Value kNull;

const json::Value& member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it != v.end() ? *it : kNull;
}

}  // namespace

std::optional<Refusal> Governance::gate_resource_or_prompt(std::string_view method, const json::Value& params) const {
  policy::PolicyContext context;
  context.server = server;
  const json::Value* named = nullptr;
  if (method == "resources/read") {
    // A resource has no name of its own that tool rules could mean; the
    // method stands for it.
    context.tool = std::string(method);
    context.tool_class = policy::ToolClass::ReadOnly;
    named = &member(params, "uri");
  } else if (method == "prompts/get") {
    const json::Value& name = member(params, "name");
    context.tool = name.is_string() ? name.get<std::string>() : std::string("unknown");
    context.tool_class = policy::classify_tool(context.tool);
    named = &member(params, "arguments");
  } else {
    return std::nullopt;
  }
  context.cwd = policy::process_working_directory();  // the server inherits it
  policy::extract_features(*named, context);
  context.data_labels = session_labels();
  const policy::PolicyDecision decision = policy.evaluate(context);
  // Only a deny rule refuses: a class default is no rule about what is
  // named, and these methods ask for no approval.
  if (decision.action != policy::Action::Deny || decision.rule_id.starts_with("default:")) return std::nullopt;
  const json::Value& meta = member(params, "_meta");
  event_decision_traced(FlightKind::ToolDenied, context.tool,
                        "denied by " + decision.rule_id + " (" + decision.reason + ")", true,
                        signal_tokens(context, json::to_compact(*named)), decision.rule_id, "deny",
                        trace::TraceContext::from_rpc_params(params), identity.for_call(meta));
  return Refusal{kRefusedCode, "[ZENTU POLICY] denied by rule '" + decision.rule_id + "': " + decision.reason};
}

}  // namespace zentu::mcp::wrap
