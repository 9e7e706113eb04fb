#pragma once
// The model path's one way into the flight recorder: a decision of the
// model road or of a governance gate, recorded with the prompt's
// fingerprint, its tool rounds and the agent identity, traced as a model
// call and fed to chain correlation. The gates call it directly; nothing
// calls back up into the handlers.

#include <cstdint>
#include <string_view>

#include "flight_recorder/event.hpp"
#include "governance/correlate.hpp"
#include "util/duration.hpp"

namespace zentu::models::unified {
struct UnifiedRequest;
}

namespace zentu::governance {

// One model-path decision.
struct LlmFlight {
  flight_recorder::FlightKind kind = flight_recorder::FlightKind::Observe;
  std::string_view provider;
  std::string_view model;
  std::string_view route;
  std::string_view cache_status;
  // The view the decision was taken on: its prompt is fingerprinted and its
  // tool rounds counted. None: empty fingerprint, no rounds.
  const models::unified::UnifiedRequest* request = nullptr;
  std::string_view session;  // tenant ":" session
  std::uint64_t estimated_tokens = 0;
  util::Duration latency;
  std::uint32_t redaction_count = 0;
  std::string_view detail;
  bool enforced = false;
};

// Records the decision (nothing when the recorder is disabled), emits its
// span and correlates the event. Never fails toward the caller.
void record_llm_flight(const CorrelationState& log, const LlmFlight& flight);

}  // namespace zentu::governance
