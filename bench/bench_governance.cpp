// Request-path costs of the injection scan, the loop detector and the
// governance gates.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "governance/governance.hpp"
#include "guardrail/injection.hpp"
#include "guardrail/loop_detector.hpp"
#include "json/json.hpp"

namespace {

using zentu::models::unified::UnifiedMessage;

// Measures four checks in isolation: the injection scan, the tool-call loop detector, the session
// rate limiter and the circuit breaker. Inputs are prepared before each timed loop, so only the
// check itself is timed. The scan text mixes ASCII with multi-byte characters and is repeated
// until it reaches the requested size.
std::string clean_text(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "Please refactor the parser so that it keeps line numbers; \u65e5\u672c\u8a9e text. ";
  return s;
}

void BM_InjectionScanClean16K(benchmark::State& st) {
  const std::string text = clean_text(16 * 1024);
  for (auto _ : st) benchmark::DoNotOptimize(zentu::guardrail::injection::scan_text(text, "user"));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_InjectionScanClean16K);

void BM_LoopDetector200Calls(benchmark::State& st) {
  std::vector<UnifiedMessage> msgs;
  for (int i = 0; i < 200; ++i) {
    UnifiedMessage m;
    m.role = "assistant";
    // Each turn carries one call to the same tool with its own path, f0 to f199, so no two calls
    // are identical. The arguments are JSON text inside a string, not a nested object.
    m.tool_calls = zentu::json::Value::array({zentu::json::Value{
        {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"f" + std::to_string(i) + "\"}"}}}}});
    msgs.push_back(std::move(m));
  }
  for (auto _ : st) benchmark::DoNotOptimize(zentu::guardrail::loop_detector::detect_tool_call_loops(msgs, 3));
}
BENCHMARK(BM_LoopDetector200Calls);

void BM_RateLimiterTryAcquire(benchmark::State& st) {
  zentu::governance::SessionRateLimiter limiter(1000000);
  for (auto _ : st) benchmark::DoNotOptimize(limiter.try_acquire("tenant:session"));
}
BENCHMARK(BM_RateLimiterTryAcquire)->Threads(1)->Threads(4);

void BM_CircuitBreakerCount(benchmark::State& st) {
  // The benchmark library may run this function several times to settle on an iteration count; the
  // static state is set up once and keeps its counts across those runs.
  static zentu::governance::GovernanceState state = [] {
    zentu::governance::GovernanceState s;
    s.settings.mode = zentu_types::mode::EnforcementMode::Audit;
    // This is the largest 32-bit value, 4,294,967,295, so the loop measures counting below the
    // threshold rather than a trip.
    s.settings.circuit_breaker_threshold = 0xFFFFFFFFu;
    s.circuit_counts = zentu::governance::make_circuit_counts(60);
    s.clock = zentu::util::SteadyClock::shared();
    return s;
  }();
  zentu::models::unified::UnifiedRequest req;
  req.model = "m";
  // The time is read once here, so every iteration passes the same instant and the clock read
  // stays out of the measurement.
  zentu::governance::GateCall call{"openai", "/v1/chat/completions", true, "t:s", state.clock->now()};
  const std::string key = "cache:t:s:m:" + std::string(64, 'a');
  for (auto _ : st) {
    benchmark::DoNotOptimize(zentu::governance::trip_circuit_breaker(state, key, req, call));
  }
}
BENCHMARK(BM_CircuitBreakerCount);

}  // namespace
