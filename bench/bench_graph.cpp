// Request-path costs of chain correlation's session graph and of the
// approval check that every asked tool call makes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/approvals.hpp"
#include "graph/session_graph.hpp"

namespace {

using zentu::flight_recorder::FlightEvent;
using zentu::flight_recorder::FlightKind;

// A model-request event: no labels, the common case on the request path.
void BM_ObserveModelEvent(benchmark::State& st) {
  zentu::graph::SessionGraph graph;
  std::vector<FlightEvent> events(1000);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].kind = FlightKind::Request;
    events[i].session = "tenant:session-" + std::to_string(i);
  }
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(graph.observe(events[i++ % events.size()]));
}
BENCHMARK(BM_ObserveModelEvent);

// A labelled tool event in a session whose trail is full.
void BM_ObserveLabelledToolEvent(benchmark::State& st) {
  zentu::graph::SessionGraph graph;
  FlightEvent ev;
  ev.at = "2025-01-01T00:00:00.000Z";
  ev.plane = "mcp";
  ev.kind = FlightKind::ToolCall;
  ev.session = "tenant:session";
  ev.tool_name = "read_file";
  ev.provenance = "untrusted_web, sensitive_read";
  for (auto _ : st) benchmark::DoNotOptimize(graph.observe(ev));
}
BENCHMARK(BM_ObserveLabelledToolEvent);

void BM_ApprovalCheckMiss(benchmark::State& st) {
  zentu::control::approvals::ApprovalStore store;
  for (int i = 0; i < 1000; ++i) store.grant("fs", "write_file", std::to_string(i), "", "", "", std::chrono::hours(1));
  for (auto _ : st) benchmark::DoNotOptimize(store.check("fs", "write_file", "missing", "task", "sha256:d", "t:s"));
}
BENCHMARK(BM_ApprovalCheckMiss);

}  // namespace
