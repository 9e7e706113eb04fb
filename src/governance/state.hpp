#pragma once
// What the governance gates read and change: the settings they test, the
// per-session token buckets, the counts of repeated prompt states and where
// their decisions are recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "governance/correlate.hpp"
#include "types/mode.hpp"
#include "util/bounded_cache.hpp"
#include "util/clock.hpp"

namespace zentu::config {
struct Config;
}

namespace zentu::governance {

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
std::shared_ptr<CircuitCounts> make_circuit_counts(
    std::uint64_t window_secs, std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());

struct GovernanceSettings {
  zentu_types::mode::EnforcementMode mode = zentu_types::mode::EnforcementMode::Enforce;
  std::uint32_t max_tool_rounds = 0;               // 0: no tool-storm check
  std::uint32_t circuit_breaker_threshold = 4;     // 0: no circuit breaker
  std::uint64_t circuit_breaker_window_secs = 60;  // as configured (named in the detail)

  static GovernanceSettings from_config(const config::Config& c);
};

// What the gates read and change of the shared server state. Built once with
// the server state; every component is shared on its own.
struct GovernanceState {
  GovernanceSettings settings;
  // Where the gates record their decisions; its recorder holds the kill
  // scope, its metrics zentu_agent_loops_stopped_total.
  CorrelationState correlation;
  std::shared_ptr<SessionRateLimiter> rate_limiter;
  std::shared_ptr<CircuitCounts> circuit_counts;
  std::shared_ptr<const util::Clock> clock;

  static GovernanceState create(const config::Config& c, CorrelationState correlation,
                                std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());
};

}  // namespace zentu::governance
