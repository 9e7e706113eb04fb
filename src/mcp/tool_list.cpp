// The processing of a tools/list reply before the client sees it: pins and
// drift, then each tool's input schema through admission. The tables it
// leaves are what the tool-call gate judges calls by.
//
// Only a tool that changed after it was pinned is reported as drift. A
// schema that admission refuses is reported as a denial: the proxy counts a
// drift event as a rug pull of the session (its calls denied, a later call
// of the tool raising a critical chain alert), which a schema written for an
// older dialect is not.

#include <span>
#include <utility>
#include <vector>

#include "mcp/pin.hpp"
#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

using flight_recorder::FlightKind;

namespace {

// Why admission refused a schema ("unsupported_dialect:...",
// "unsupported_keyword:$dynamicRef"), without the wrapping that marks the
// refusal as a failed compile; "compile_timeout" when the pool had no time.
std::string refusal_text(const zentu_schema::validate::SchemaError& e) {
  if (e.kind() == zentu_schema::validate::SchemaError::Kind::CompileFailed) return e.detail();
  return e.display();
}

}  // namespace

void Governance::process_tools_list_response(json::Value& reply) {
  if (!reply.is_object()) return;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return;
  auto listed = result->find("tools");
  if (listed == result->end() || !listed->is_array()) return;

  const auto& tools = listed->get_ref<const json::Value::array_t&>();
  pin::PinOutcome pins = pin::process_tools_list(state_dir, server, std::span<const json::Value>(tools));
  for (const auto& name : pins.pinned)
    event(FlightKind::ToolDiscovery, name, "tool metadata pinned (trust-on-first-use)", false);
  for (const auto& name : pins.drifted)
    event(FlightKind::ToolDrift, name, "tool metadata drifted from pinned baseline \xE2\x80\x94 quarantined", true);
  {
    // In every mode: whether calls to it are refused is the gate's question.
    auto q = quarantined.lock();
    for (const auto& name : pins.drifted) q->insert(name);
  }

  json::Value kept = json::Value::array();
  {
    auto schemas = tool_schemas.lock();
    auto admitted = admitted_schemas.lock();
    auto q = quarantined.lock();
    // Earlier listings of these tools are forgotten.
    for (const auto& tool : pins.tools) {
      auto name = tool.find("name");
      if (name == tool.end() || !name->is_string()) continue;
      const auto& n = name->get_ref<const std::string&>();
      if (auto it = admitted->find(n); it != admitted->end()) admitted->erase(it);
      if (auto it = schemas->find(n); it != schemas->end()) schemas->erase(it);
    }
    for (auto& tool : pins.tools) {
      auto name = tool.find("name");
      if (name == tool.end() || !name->is_string()) continue;
      const std::string n = name->get<std::string>();
      auto input = tool.find("inputSchema");
      if (input != tool.end()) {
        (*schemas)[n] = *input;
        // Waits for the worker pool for at most the compile budget.
        auto compiled = zentu_schema::validate::compile(*input, zentu_schema::validate::SchemaLimits::wrapper());
        if (compiled) {
          (*admitted)[n] = std::make_shared<const zentu_schema::validate::AdmittedSchema>(std::move(*compiled));
        } else {
          admitted->erase(n);
          event(FlightKind::ToolDenied, n, "schema would_quarantine: " + refusal_text(compiled.error()), enforce);
          if (enforce) {
            q->insert(n);
            continue;
          }
        }
      } else {
        event(FlightKind::ToolDenied, n, "schema would_quarantine: missing inputSchema", enforce);
        if (enforce) {
          q->insert(n);
          continue;
        }
      }
      kept.push_back(std::move(tool));
    }
  }
  *listed = std::move(kept);
}

}  // namespace zentu::mcp::wrap
