#pragma once
// "pins.json" in the state directory: the approved baselines of MCP servers
// (launch configuration and executable digests, recorded by `doctor --pin`)
// and the tool digests the MCP wrapper pins on first use. Several processes
// share the file: every change is a load, change and save under an exclusive
// lock on "pins.json.lock", and the save replaces the file atomically.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "posture/report.hpp"
#include "util/result.hpp"

namespace zentu::posture::pins {

struct ServerPin {
  std::string config_digest;  // empty in entries only the wrapper made
  std::string executable_digest;
  std::map<std::string, std::string> tool_digests;
  std::string pinned_at;

  bool operator==(const ServerPin&) const = default;
};

struct PinSet {
  // "client:name" keys of the scanner, wrapper server names of tool pins.
  std::map<std::string, ServerPin> servers;

  bool operator==(const PinSet&) const = default;
};

// <state_dir>/pins.json
std::filesystem::path pins_path(const std::filesystem::path& state_dir);

// The pins; an empty set when the file is missing, unreadable, not UTF-8,
// not JSON or of another shape. Never fails.
PinSet load(const std::filesystem::path& state_dir);

// The file's pretty JSON form, without a trailing newline.
std::string to_json(const PinSet& set);

// Creates the state directory, then under the lock replaces the file with
// `set`. An existing file that cannot be read as pins is never overwritten:
// that is an error naming the file.
util::Result<void, std::string> save(const std::filesystem::path& state_dir, const PinSet& set);

// One load, change and save under the lock: `change` runs exactly once on
// the loaded set and returns whether to save it. When the directory or the
// lock cannot be had, `change` still runs, on what load() gives, nothing is
// saved and the error is returned.
util::Result<void, std::string> update(const std::filesystem::path& state_dir,
                                       const std::function<bool(PinSet&)>& change);

// Records each server's configuration and executable digests under
// "client:name", keeping its tool digests; always saves. The number pinned.
util::Result<std::size_t, std::string> pin_servers(const std::filesystem::path& state_dir,
                                                   const std::vector<McpServerRecord>& records);

// MCP_CONFIG_DRIFT and MCP_EXEC_DRIFT of the records that have a baseline,
// in record order.
std::vector<Finding> detect_drift(const PinSet& set, const std::vector<McpServerRecord>& records);

}  // namespace zentu::posture::pins

template <>
struct zentu::json::RecordSpec<zentu::posture::pins::ServerPin> {
  using P = zentu::posture::pins::ServerPin;
  static constexpr std::string_view name = "ServerPin";
  static constexpr auto fields =
      std::tuple{zentu::json::field("config_digest", &P::config_digest),
                 zentu::json::field("executable_digest", &P::executable_digest),
                 zentu::json::field("tool_digests", &P::tool_digests), zentu::json::field("pinned_at", &P::pinned_at)};
};

template <>
struct zentu::json::RecordSpec<zentu::posture::pins::PinSet> {
  using S = zentu::posture::pins::PinSet;
  static constexpr std::string_view name = "PinSet";
  static constexpr auto fields = std::tuple{zentu::json::field("servers", &S::servers)};
};
