#pragma once
// The governance gates of the model path: the early gate (kill switch,
// per-session rate limit, tool storm), the circuit breaker on repeated
// prompt states, and the refusal both of them send.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "flight_recorder/event.hpp"
#include "flight_recorder/recorder.hpp"
#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "models/unified.hpp"
#include "types/mode.hpp"
#include "util/bounded_cache.hpp"
#include "util/clock.hpp"

namespace zentu::governance {

inline constexpr std::string_view kTitleKillSwitch = "KILL SWITCH";
inline constexpr std::string_view kTitleRateLimit = "RATE LIMIT";
inline constexpr std::string_view kTitleToolStorm = "TOOL STORM";
inline constexpr std::string_view kTitleCircuitBreaker = "CIRCUIT BREAKER";

// The token bucket of one session.
struct Bucket {
  std::mutex mu;
  double tokens = 0;  // never above the rate
  util::Clock::time_point last;
};

// One token bucket per session key, refilled at `rate` per minute.
class SessionRateLimiter {
 public:
  static constexpr std::size_t kMaxBuckets = 10000;
  static constexpr std::chrono::seconds kIdle{600};

  explicit SessionRateLimiter(std::uint32_t rate,
                              std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());

  // (limited, rate): limited when the request must be refused. Rate 0 never
  // limits and leaves the buckets alone.
  std::pair<bool, std::uint32_t> try_acquire(std::string_view session_key);

  std::uint32_t rate() const { return rate_; }

 private:
  std::uint32_t rate_;
  std::shared_ptr<const util::Clock> clock_;
  util::BoundedCache<std::string, std::shared_ptr<Bucket>> buckets_;
};

// Cache key to the number of times that prompt state arrived; an entry
// lives for the window after its last write.
using CircuitCounts = util::BoundedCache<std::string, std::uint32_t>;

// Cache keys carry the client-chosen scope, so the count map is bounded too.
inline constexpr std::size_t kMaxCircuitKeys = 100000;

// The circuit-count cache for a configured window: time to live of the
// larger of the window and one second, restarted by every write.
std::shared_ptr<CircuitCounts> make_circuit_counts(std::uint64_t window_secs,
                                                   std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());

struct GovernanceSettings {
  zentu_types::mode::EnforcementMode mode = zentu_types::mode::EnforcementMode::Enforce;
  std::uint32_t max_tool_rounds = 0;             // 0: no tool-storm check
  std::uint32_t circuit_breaker_threshold = 4;   // 0: no circuit breaker
  std::uint64_t circuit_breaker_window_secs = 60;  // as configured (named in the detail)

  static GovernanceSettings from_config(const config::Config& c);
};

// What the gates read and change of the shared server state. Built once with
// the server state; every component is shared on its own.
struct GovernanceState {
  GovernanceSettings settings;
  std::shared_ptr<flight_recorder::FlightRecorder> recorder;  // the kill scope
  metrics::MetricsRegistry metrics;                           // zentu_agent_loops_stopped_total
  std::shared_ptr<SessionRateLimiter> rate_limiter;
  std::shared_ptr<CircuitCounts> circuit_counts;
  std::shared_ptr<const util::Clock> clock;

  static GovernanceState create(const config::Config& c, std::shared_ptr<flight_recorder::FlightRecorder> recorder,
                                metrics::MetricsRegistry metrics,
                                std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());
};

// One trip to record as an LLM flight event: the arguments of the handlers'
// flight record (kind, provider, model, route, cache status, request,
// session key, estimated tokens, elapsed time, redaction count, detail,
// enforced).
struct LlmFlight {
  flight_recorder::FlightKind kind = flight_recorder::FlightKind::Observe;
  std::string_view provider;
  std::string_view model;
  std::string_view route;
  std::string_view cache_status;
  const models::unified::UnifiedRequest* request = nullptr;
  std::string_view session_key;
  std::uint64_t estimated_tokens = 0;
  util::Clock::duration elapsed{};
  std::uint32_t redaction_count = 0;
  std::string_view detail;
  bool enforced = false;
};

// Records one LLM flight event; the handlers pass their flight-record
// function (which fingerprints the prompt, adds identity fields and feeds
// chain correlation). No lock is held while it runs.
using LlmFlightSink = std::function<void(const LlmFlight&)>;

// The wire form and route of the calling handler.
struct GateCall {
  std::string_view provider;  // "openai" or "anthropic"
  std::string_view route;     // "/v1/chat/completions" or "/v1/messages"
  bool openai_form = true;
  std::string_view session_key;       // tenant ":" session
  util::Clock::time_point started{};  // when the handler started (the state's clock)
};

// Kill switch (every mode), then, unless disabled, rate limit and tool
// storm. Nothing to continue, or the refusal to send as it is.
std::optional<http::Response> check_early_governance(const GovernanceState& state,
                                                     const models::unified::UnifiedRequest& req,
                                                     const GateCall& call, const LlmFlightSink& record);

// Counts the prompt state under `cache_key` and refuses (enforce) or records
// (audit) once the count reaches the threshold.
std::optional<http::Response> trip_circuit_breaker(const GovernanceState& state, std::string_view cache_key,
                                                   const models::unified::UnifiedRequest& req, const GateCall& call,
                                                   const LlmFlightSink& record);

// A streaming client gets status 200 and an assistant message in its wire
// form as server-sent events; any other client a 429 problem body. Both
// carry x-zentu-circuit-open, x-zentu-kill-switch and x-zentu-mode.
http::Response governance_refusal(bool stream, bool openai_form, std::string_view title, std::string_view detail,
                                  zentu_types::mode::EnforcementMode mode);

// The event-stream text of a streamed refusal; title and detail are
// JSON-escaped so each data line stays one valid JSON value.
std::string refusal_sse_text(bool openai_form, std::string_view title, std::string_view detail);

}  // namespace zentu::governance
