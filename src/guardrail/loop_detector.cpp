#include "guardrail/loop_detector.hpp"

#include <map>
#include <string_view>

#include "json/json.hpp"
#include "types/decision.hpp"

namespace zentu::guardrail::loop_detector {

namespace {

using zentu_types::decision::DecisionId;

// The argument text of a call: a string as is, an absent member as the empty
// text, any other value as its compact JSON.
std::string argument_text(const json::Value& function) {
  auto it = function.find("arguments");
  if (it == function.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::to_compact(*it);
}

}  // namespace

std::optional<LoopHit> detect_tool_call_loops(const std::vector<models::unified::UnifiedMessage>& messages,
                                              std::uint32_t threshold) {
  if (threshold == 0) return std::nullopt;
  std::map<std::pair<std::string_view, DecisionId>, std::uint32_t> counts;
  for (const auto& m : messages) {
    if (m.role != "assistant" || !m.tool_calls || !m.tool_calls->is_array()) continue;
    for (const auto& call : *m.tool_calls) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      auto name = fn->find("name");
      if (name == fn->end() || !name->is_string()) continue;
      // The name lives in the request, which outlives the map.
      const std::string& tool = name->get_ref<const std::string&>();
      auto id = DecisionId::from_fingerprint(argument_text(*fn));
      std::uint32_t n = ++counts[{std::string_view(tool), id}];
      if (n >= threshold) return LoopHit{tool, n};
    }
  }
  return std::nullopt;
}

}  // namespace zentu::guardrail::loop_detector
