#pragma once
// What the control API works from: the flight recorder with the kill scope,
// the metrics, the session graph, approvals, the control token and the
// settings its answers show. Built once at start-up from the configuration
// (src/server) and never modified.

#include <cstdint>
#include <memory>
#include <string>

#include "governance/correlate.hpp"
#include "metrics/registry.hpp"
#include "types/mode.hpp"

namespace zentu::http {
class BlockingPool;
}
namespace zentu::flight_recorder {
class FlightRecorder;
}
namespace zentu::graph {
class SessionGraph;
}
namespace zentu::control::approvals {
class ApprovalStore;
}

namespace zentu::control {

struct ControlState {
  std::shared_ptr<flight_recorder::FlightRecorder> flight_recorder;
  metrics::MetricsRegistry metrics;
  // Per-session labels, trails and chain state, fed by correlation.
  std::shared_ptr<graph::SessionGraph> session_graph;
  // Operator approvals of single tool calls and the calls waiting for one.
  std::shared_ptr<approvals::ApprovalStore> approvals;
  // What chain correlation of each reported tool event reads and changes.
  governance::CorrelationState correlation;
  std::shared_ptr<const std::string> control_token;
  std::shared_ptr<const std::string> state_dir;
  zentu_types::mode::EnforcementMode enforcement_mode;
  // ZENTU_ALLOW_REMOTE_CONTROL: the control plane answers any Host header.
  bool allow_remote_control = false;
  // Where the posture scans run.
  std::shared_ptr<http::BlockingPool> blocking_pool;
  // The model road's protective settings, as the runtime posture shows them.
  std::uint64_t session_token_budget = 0;
  bool budget_block = false;
  bool enable_injection_scan = true;
  bool injection_block = false;
  std::uint32_t tool_loop_threshold = 3;
};

}  // namespace zentu::control
