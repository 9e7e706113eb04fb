#pragma once
// Tool pins: trust on first use of each tool's metadata. The first listing
// of a tool records a digest of its name, description, input schema and
// annotations in "pins.json"; a later listing whose digest differs is
// drift, and the tool is kept from the agent until `mcp repin` clears the
// server's pins.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::mcp::pin {

struct PinOutcome {
  std::vector<std::string> pinned;   // new tools pinned now, in listing order
  std::vector<std::string> drifted;  // tools whose digest differs from the pin
  std::vector<json::Value> tools;    // new and unchanged tools, unchanged
};

// posture::short_sha256 of the compact JSON (members in key order) of
// [name, description, inputSchema, annotations], null for a missing member.
std::string tool_digest(const json::Value& tool);

// Checks one tools/list result of `server` against its pins and pins the
// new tools. Never fails: a failure to save is logged, and the outcome
// still counts the new tools as pinned.
PinOutcome process_tools_list(const std::filesystem::path& state_dir, std::string_view server,
                              std::span<const json::Value> tools);

// Empties the server's tool pins (its entry stays) and saves the file, also
// when there is no entry. True when the server had at least one tool pin.
util::Result<bool, std::string> repin_server(const std::filesystem::path& state_dir, std::string_view server);

}  // namespace zentu::mcp::pin
