/*
 * Turns a recorded event into chain alerts and acts on them. The session graph observes the event;
 * each alert it returns is logged, recorded and counted, and a critical one in enforce mode with
 * auto-kill on also halts tool calls. The recorder both stores the resulting events and holds the
 * kill scope, so without one alerts are still logged and counted but nothing is halted.
 */
#include "governance/correlate.hpp"

#include <string>
#include <utility>

#include "config/config.hpp"
#include "flight_recorder/event.hpp"
#include "flight_recorder/recorder.hpp"
#include "graph/session_graph.hpp"
#include "telemetry/log.hpp"

namespace zentu::governance {

namespace {

constexpr const char* kTarget = "zentu_proxy::router::governance";

using flight_recorder::FlightDraft;
using flight_recorder::FlightKind;
using flight_recorder::KillScope;

// Session, rule and evidence come from the alert; the tool and server come from the event that
// raised it.
void record_alert(const CorrelationState& state, const graph::ChainAlert& alert,
                  const flight_recorder::FlightEvent& observed, bool auto_kill) {
  if (!state.recorder) return;
  FlightDraft d;
  d.plane = "graph";
  d.kind = FlightKind::ChainAlert;
  d.session = alert.session;
  d.route = alert.rule;
  d.tool_name = observed.tool_name;
  d.server = observed.server;
  d.detail = "[" + alert.severity + "] " + alert.evidence;
  d.enforced = auto_kill;
  (void)state.recorder->record(std::move(d));
}

void auto_kill(const CorrelationState& state, const graph::ChainAlert& alert) {
  if (!state.recorder) return;
  // Read and widened in one step under the recorder's lock: an operator's
  // halt of model requests, or a concurrent "all", stays in force.
  const KillScope before = state.recorder->widen_kill_scope(KillScope::Tools);
  // With tool calls already halted the scope did not change, so no further kill-switch event is
  // written: two critical alerts from one event normally give two alert events but one engagement.
  if (before.halts_tools()) return;
  // Rebuilt here for the event text only; the recorder has already applied the change.
  const KillScope after = static_cast<KillScope::Value>(before | KillScope::Tools);
  FlightDraft d;
  d.plane = "ops";
  d.kind = FlightKind::KillSwitch;
  d.session = alert.session;
  d.route = "auto";
  d.cache_status = "engaged";
  d.detail = "kill switch auto-engaged (scope: " + std::string(after.name()) + ") by chain rule '" + alert.rule + "'";
  d.enforced = true;
  (void)state.recorder->record(std::move(d));
}

}  // namespace

CorrelationState CorrelationState::create(const config::Config& c, std::shared_ptr<graph::SessionGraph> graph,
                                          std::shared_ptr<flight_recorder::FlightRecorder> recorder,
                                          metrics::MetricsRegistry metrics) {
  return CorrelationState{std::move(graph), std::move(recorder), std::move(metrics), c.enforcement_mode,
                          c.chain_auto_kill};
}

void correlate(const CorrelationState& state, const flight_recorder::FlightEvent& event) {
  if (!state.graph) return;
  const auto alerts = state.graph->observe(event);
  for (const auto& alert : alerts) {
    const bool kill = alert.severity == graph::kSeverityCritical &&
                      state.mode == zentu_types::mode::EnforcementMode::Enforce && state.chain_auto_kill;
    ZLOG_WARN(kTarget, "chain alert: " + alert.evidence, {"rule", alert.rule}, {"session", alert.session},
              {"severity", alert.severity}, {"auto_kill", kill});
    // Recorded ahead of the kill-switch event, so the log shows the cause before its effect.
    record_alert(state, alert, event, kill);
    if (state.metrics.agent_loops_stopped_total) state.metrics.agent_loops_stopped_total->inc();
    if (kill) auto_kill(state, alert);
  }
}

}  // namespace zentu::governance
