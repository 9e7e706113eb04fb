#pragma once
// The control-API client of the MCP wrapper and of the hook handler: decision
// events posted for the proxy's flight recorder (kept in a local event log
// when the proxy cannot take them), approval questions, the session's data
// labels, the kill-switch scope, and schema telemetry in batches. Nothing
// here fails toward the caller: an unreachable proxy gives "no grant", no
// labels, no scope, and a logged event.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "http/runtime.hpp"
#include "json/json.hpp"

namespace zentu::mcp::report {

// Each byte that is not an ASCII letter, digit, "-", ".", "_" or "~" becomes
// "%" and two upper-case hex digits.
std::string urlencode(std::string_view text);

// Appends the compact JSON of `event` and "\n" to the log at `path` in one
// write, creating the folder and the file (owner-only) when missing and
// making an older file owner-only; errors are swallowed.
void append_event_line(const std::filesystem::path& path, const json::Value& event);

class Reporter {
 public:
  // Every request of the reporter is bounded by this, its body included.
  static constexpr std::chrono::seconds kRequestLimit{2};
  // Schema-telemetry batches: the pause that gathers a batch, and its size.
  static constexpr std::chrono::milliseconds kTelemetryPause{25};
  static constexpr std::size_t kTelemetryBatch = 64;

  // Base address and token by the control-API client convention; the event
  // log "mcp-events.jsonl" in `state_dir`. Posts and questions run on `ex`
  // (the awaited ones resume their caller on its own executor), so a
  // reporter given a worker of its own keeps its network work off the
  // caller's thread.
  static Reporter create(const http::Executor& ex, const std::string& state_dir, std::string session);

  const std::string& base() const;
  const std::filesystem::path& events_path() const;
  const std::string& session() const;
  const std::optional<std::string>& token() const;

  // Adds `session` to an object that has none, then posts it to
  // "/api/mcp-event" in the background; a failed post (no answer, or a
  // status outside 200-299) appends the event to the event log.
  void report(json::Value event) const;

  // Whether the proxy holds an unexpired grant; false on any failure.
  http::Task<bool> check_approval(std::string_view server, std::string_view tool, std::string_view args_hash,
                                  std::string_view task_id, std::string_view schema_digest,
                                  std::string_view reason) const;
  // The data labels of the reporter's session; empty on any failure.
  http::Task<std::vector<std::string>> session_labels() const;
  // The same, none when the proxy gave no usable answer.
  http::Task<std::optional<std::vector<std::string>>> session_labels_answer() const;
  // The member `scope` of "/api/kill-switch" when the proxy answers one.
  http::Task<std::optional<std::string>> kill_switch_scope() const;

  // Puts the JSON schema-telemetry sink into the schema library's hook slot
  // and starts the task that posts its events to "/api/schema-telemetry".
  void attach_schema_telemetry() const;

  // Waits, at most `limit`, for the posts in flight; the events still
  // undelivered then go to the event log. For a process about to end.
  http::Task<void> drain(std::chrono::steady_clock::duration limit) const;

  struct State;

 private:
  explicit Reporter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zentu::mcp::report
