#pragma once
// The protective components the attack scenarios drive, each behind one
// function so a test can hand in a broken one and watch its scenario fail.
// default_components() gives the real ones linked into this program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flight_recorder/event.hpp"
#include "graph/session_graph.hpp"
#include "json/json.hpp"
#include "mcp/pin.hpp"
#include "plugins/wasm.hpp"
#include "policy/document.hpp"
#include "posture/report.hpp"
#include "util/result.hpp"
#include "velmot/velmot.hpp"

namespace zentu::corpus {

// The wrapper's refusal of a client request.
struct MethodRefusal {
  std::int64_t code = 0;
  std::string message;
};

// What the method allow-list says of one method: nothing when it passes,
// else its refusal. An error when no allow-list can be asked.
using MethodVerdict = util::Result<std::optional<MethodRefusal>, std::string>;

// The text of the stand-in for a build without the wrapper's allow-list.
inline constexpr std::string_view kMethodAllowListUnavailable = "method allow-list not available in this build";

struct Components {
  // Tool pinning of one tools/list result: (state directory, server, tools).
  std::function<mcp::pin::PinOutcome(const std::filesystem::path&, std::string_view, std::span<const json::Value>)>
      pin_tools_list;
  // Skill and instruction scanning: (file name, text).
  std::function<std::vector<posture::Finding>(std::string_view, std::string_view)> scan_skill;
  // The secret detectors that fire on a text.
  std::function<std::vector<std::string_view>(std::string_view)> scan_secrets;
  // Feeds the events, in order, to one new and empty session graph; the
  // alerts each event raised.
  std::function<std::vector<std::vector<graph::ChainAlert>>(std::span<const flight_recorder::FlightEvent>)>
      observe_in_new_graph;
  // The developer preset, compiled and evaluated by the real engine.
  std::function<policy::PolicyFile()> developer_preset;
  // The request headers a WASM plugin gets to see.
  std::function<plugins::wasm::Headers(const plugins::wasm::Headers&, bool allow_credential_headers)>
      plugin_visible_headers;
  // The velmot feed evaluator.
  std::function<velmot::IngestSummary(std::string_view)> evaluate_velmot;
  // The MCP wrapper's method allow-list.
  std::function<MethodVerdict(std::string_view method)> method_allow_list;
};

Components default_components();

}  // namespace zentu::corpus
