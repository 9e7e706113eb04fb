/*
 * Binds each slot of Components to the real function linked into the program, mostly through thin
 * forwarding lambdas. Three slots reshape what they call: the graph slot runs a whole event list
 * through a new graph, the velmot slot keeps just the summary, and the method slot turns a refusal
 * into a MethodVerdict.
 */
#include "corpus/components.hpp"

#include "graph/secrets.hpp"
#include "mcp/wrap.hpp"
#include "policy/presets.hpp"
#include "posture/skills.hpp"

namespace zentu::corpus {

Components default_components() {
  Components c;
  c.pin_tools_list = [](const std::filesystem::path& dir, std::string_view server, std::span<const json::Value> tools) {
    return mcp::pin::process_tools_list(dir, server, tools);
  };
  c.scan_skill = [](std::string_view name, std::string_view text) { return posture::skills::scan_content(name, text); };
  c.scan_secrets = [](std::string_view text) { return graph::scan_secrets(text); };
  c.observe_in_new_graph = [](std::span<const flight_recorder::FlightEvent> events) {
    // The graph lives for one call, so no scenario sees another's events. Entry i of the result
    // holds the alerts raised by event i, and an event without alerts still gets an empty entry.
    graph::SessionGraph g;
    std::vector<std::vector<graph::ChainAlert>> alerts;
    alerts.reserve(events.size());
    for (const auto& e : events) alerts.push_back(g.observe(e));
    return alerts;
  };
  c.developer_preset = [] { return policy::presets::developer(); };
  c.plugin_visible_headers = [](const plugins::wasm::Headers& h, bool allow) {
    return plugins::wasm::plugin_visible_headers(h, allow);
  };
  c.evaluate_velmot = [](std::string_view text) { return velmot::evaluate_ndjson(text).summary; };
  c.method_allow_list = [](std::string_view method) -> MethodVerdict {
    auto refused = mcp::wrap::check_method_allowlist(method);
    // An empty optional is a success that means the method passed; it is not the error case of
    // MethodVerdict, which this binding doesn't produce.
    if (!refused) return std::optional<MethodRefusal>();
    return std::optional(MethodRefusal{refused->code, std::move(refused->message)});
  };
  return c;
}

}  // namespace zentu::corpus
