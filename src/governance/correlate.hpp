#pragma once
// Chain correlation: every recorded flight event is fed to the session
// graph; each chain alert it raises is logged, recorded and counted, and a
// critical one may halt tool calls by itself in enforce mode.

#include <memory>

#include "metrics/registry.hpp"
#include "types/mode.hpp"

namespace zentu::config {
struct Config;
}
namespace zentu::flight_recorder {
struct FlightEvent;
class FlightRecorder;
}  // namespace zentu::flight_recorder
namespace zentu::graph {
class SessionGraph;
}

namespace zentu::governance {

// What correlation reads of the shared server state; every member is a
// shared handle or a copied setting.
struct CorrelationState {
  std::shared_ptr<graph::SessionGraph> graph;
  std::shared_ptr<flight_recorder::FlightRecorder> recorder;
  metrics::MetricsRegistry metrics;  // zentu_agent_loops_stopped_total
  zentu_types::mode::EnforcementMode mode = zentu_types::mode::EnforcementMode::Enforce;
  bool chain_auto_kill = true;  // ZENTU_CHAIN_AUTO_KILL

  // The mode and the auto-kill flag from the configuration.
  static CorrelationState create(const config::Config& c, std::shared_ptr<graph::SessionGraph> graph,
                                 std::shared_ptr<flight_recorder::FlightRecorder> recorder,
                                 metrics::MetricsRegistry metrics);
};

// Feeds one just-recorded event to the session graph and handles the alerts
// it raises, in order. An automatic kill adds tool calls to the halted
// planes and never lifts a halt already in force. Never fails.
void correlate(const CorrelationState& state, const flight_recorder::FlightEvent& event);

}  // namespace zentu::governance
