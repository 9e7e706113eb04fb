#pragma once
// The control-plane handlers: metrics, the dashboard page and its data, the
// icon, the kill switch, the flight recorder, approvals and session views.
// Read-only routes are open to any local caller; every route that changes
// something needs the control token.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "control/state.hpp"
#include "flight_recorder/event.hpp"
#include "http/message.hpp"
#include "json/record.hpp"

namespace zentu::control {

// The body of POST /api/kill-switch.
struct KillSwitchBody {
  bool engaged = false;
  std::optional<std::string> scope;
};

// The query of /api/approvals and /api/approvals/check.
struct ApprovalQuery {
  std::string server;
  std::string tool;
  std::string args_hash;
  std::optional<std::string> task_id;
  std::optional<std::string> schema_digest;
  std::optional<std::string> session;
  std::optional<std::string> reason;
};

// The query of the session routes and of the flight-recorder export.
struct SessionQuery {
  std::optional<std::string> session;
};

// The scope a POST sets: none when clearing; when engaging, the named scope,
// and everything when the text names none.
flight_recorder::KillScope requested_kill_scope(const KillSwitchBody& body);

// {"enforcement_mode":..,"engaged":..,"kill_switch_mode":..,"mode":..,"scope":..}
std::string kill_switch_json(const ControlState& state);

// The whole seconds a grant of `ttl_secs` actually lasts (the store keeps a
// grant at most an hour; 0 is kept for one millisecond, shown as 0).
std::uint64_t applied_ttl_secs(std::uint64_t ttl_secs);

using StatePtr = std::shared_ptr<const ControlState>;

http::Task<http::Response> handle_metrics(StatePtr state, http::Request req);
http::Task<http::Response> handle_dashboard_page(StatePtr state, http::Request req);
http::Task<http::Response> handle_dashboard_api(StatePtr state, http::Request req);
http::Task<http::Response> handle_icon(StatePtr state, http::Request req);

http::Task<http::Response> handle_get_kill_switch(StatePtr state, http::Request req);
http::Task<http::Response> handle_set_kill_switch(StatePtr state, http::Request req);

http::Task<http::Response> handle_flight_recorder(StatePtr state, http::Request req);
http::Task<http::Response> handle_flight_recorder_verify(StatePtr state, http::Request req);
http::Task<http::Response> handle_flight_recorder_export(StatePtr state, http::Request req);
http::Task<http::Response> handle_mcp_event(StatePtr state, http::Request req);

http::Task<http::Response> handle_approval_check(StatePtr state, http::Request req);
http::Task<http::Response> handle_approvals_pending(StatePtr state, http::Request req);
http::Task<http::Response> handle_approval_grant(StatePtr state, http::Request req);

http::Task<http::Response> handle_session_labels(StatePtr state, http::Request req);
http::Task<http::Response> handle_session_graph(StatePtr state, http::Request req);

// Replays posted schema telemetry into the schema library's counters and
// sink: of the first 256 elements, each {"kind":"validation_latency" or
// "compile_latency","duration_ns":<non-negative integer>} and each
// {"kind":"unavailable","cause":<cause name>} counts; anything else is
// skipped. Returns how many elements were accepted.
std::uint64_t ingest_schema_telemetry(std::span<const json::Value> events);

// POST /api/schema-telemetry: a JSON array of telemetry events from a
// wrapper's reporter; control token required; answers {"accepted":N}.
http::Task<http::Response> handle_schema_telemetry(StatePtr state, http::Request req);

// GET /api/posture: a fresh posture scan of the working directory, run on
// the blocking pool; "{}" when the scan fails.
http::Task<http::Response> handle_posture(StatePtr state, http::Request req);

// GET /api/runtime-posture: the proxy's protective settings and live state
// (enforcement, switches, chain integrity, kill switch, Claude Code hooks,
// MCP pinning and task envelopes, schema-validation counters). The chain
// verification, the settings reads and the pins load run on the blocking
// pool: verification reads the whole governance database.
http::Task<http::Response> handle_runtime_posture(StatePtr state, http::Request req);

}  // namespace zentu::control

template <>
struct zentu::json::RecordSpec<zentu::control::KillSwitchBody> {
  using B = zentu::control::KillSwitchBody;
  static constexpr std::string_view name = "KillSwitchBody";
  static constexpr auto fields = std::tuple{zentu::json::field("engaged", &B::engaged, zentu::json::kRequired),
                                            zentu::json::field("scope", &B::scope)};
};
