/*
 * Compares the digest of each listed tool with the one stored for its server, and sorts the tools
 * into newly pinned, drifted and passed on. process_tools_list makes this comparison on a loaded
 * copy first, and repeats it inside posture::pins::update only when the copy showed something new
 * to pin. repin_server empties the stored digests, so the next listing pins whatever it then
 * contains.
 */
#include "mcp/pin.hpp"

#include "flight_recorder/event.hpp"
#include "posture/pins.hpp"
#include "posture/report.hpp"
#include "telemetry/log.hpp"

namespace zentu::mcp::pin {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::mcp::pin";

// The result refers either into the tool, and is valid only while that lives, or to one static
// null.
const json::Value& member_or_null(const json::Value& tool, std::string_view name) {
  static const json::Value kNull;
  if (!tool.is_object()) return kNull;
  auto it = tool.find(name);
  return it == tool.end() ? kNull : *it;
}

// Checks the listing against `pins` and records the new tools in it.
PinOutcome apply_listing(posture::pins::ServerPin& pins, std::span<const json::Value> tools) {
  PinOutcome out;
  for (const auto& tool : tools) {
    const json::Value& name = member_or_null(tool, "name");
    // A tool without a string name lands in none of the three lists, so it is not passed on
    // either.
    if (!name.is_string()) continue;
    const std::string& tool_name = name.get_ref<const std::string&>();
    std::string digest = tool_digest(tool);
    auto it = pins.tool_digests.find(tool_name);
    if (it == pins.tool_digests.end()) {
      pins.tool_digests.emplace(tool_name, std::move(digest));
      out.pinned.push_back(tool_name);
      out.tools.push_back(tool);
    } else if (it->second == digest) {
      out.tools.push_back(tool);
    } else {
      // The stored digest is left alone, so the tool drifts again at each listing until the pins
      // are cleared. A name listed twice with different metadata drifts too: the first copy is
      // pinned and the second is compared with it.
      out.drifted.push_back(tool_name);
    }
  }
  return out;
}

}  // namespace

std::string tool_digest(const json::Value& tool) {
  json::Value parts = json::Value::array();
  // The members are hashed by position, so changing this list or its order would make tools
  // already pinned drift.
  for (std::string_view m : {"name", "description", "inputSchema", "annotations"})
    parts.push_back(member_or_null(tool, m));
  return posture::short_sha256(json::to_compact(parts));
}

PinOutcome process_tools_list(const std::filesystem::path& state_dir, std::string_view server,
                              std::span<const json::Value> tools) {
  const std::string key(server);
  // Listings that pin nothing new are the common case: they neither take
  // the lock nor write.
  {
    posture::pins::PinSet set = posture::pins::load(state_dir);
    // An unknown server gets an empty entry here, but only in this local copy, which is dropped.
    PinOutcome quick = apply_listing(set.servers[key], tools);
    if (quick.pinned.empty()) return quick;
  }
  // Again under the lock, on the file as it is now: another process may
  // have pinned some of these tools meanwhile.
  PinOutcome out;
  auto saved = posture::pins::update(state_dir, [&](posture::pins::PinSet& set) {
    posture::pins::ServerPin& entry = set.servers[key];
    // This replaces the first outcome entirely: a tool pinned meanwhile with another digest now
    // counts as drifted, not as new.
    out = apply_listing(entry, tools);
    if (out.pinned.empty()) return false;
    entry.pinned_at = flight_recorder::now_rfc3339();
    return true;
  });
  if (!saved) ZLOG_WARN(kTarget, "mcp pin: failed to persist tool pins", {"error", saved.error()});
  return out;
}

util::Result<bool, std::string> repin_server(const std::filesystem::path& state_dir, std::string_view server) {
  bool had_pins = false;
  auto saved = posture::pins::update(state_dir, [&](posture::pins::PinSet& set) {
    auto it = set.servers.find(std::string(server));
    if (it != set.servers.end()) {
      // Read before the clear, which would make the answer false every time.
      had_pins = !it->second.tool_digests.empty();
      it->second.tool_digests.clear();
    }
    return true;
  });
  if (!saved) return util::unexpected(saved.error());
  return had_pins;
}

}  // namespace zentu::mcp::pin
