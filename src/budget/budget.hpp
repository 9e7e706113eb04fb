#pragma once
// Per-session prompt-token counts against an optional budget. The tracker
// only estimates, stores and answers; the request handlers decide whether a
// session over its budget is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/bounded_cache.hpp"
#include "util/clock.hpp"

namespace zentu::budget {

class BudgetTracker {
 public:
  // The idle window the server uses: a session unused for a day counts from 0.
  static constexpr std::chrono::seconds kDefaultIdleWindow{86400};
  // Session keys are chosen by clients, so the count map is bounded; the
  // least recently used session is dropped (and so starts from 0) when full.
  static constexpr std::size_t kMaxSessions = 100000;

  BudgetTracker(std::uint64_t limit, bool block, std::chrono::seconds idle_window,
                std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());

  // Unicode scalar values / 4, rounded down, at least 1 for a non-empty text.
  static std::uint64_t estimate_tokens(std::string_view text);

  // Adds the tokens (saturating) as one step per session and returns the
  // session's new count; also renews the session's idle time.
  std::uint64_t record(std::string_view session_key, std::uint64_t tokens);
  // The session's count, 0 when it has none; renews its idle time.
  std::uint64_t current(std::string_view session_key);

  // The budget per session; 0 means none.
  const std::uint64_t limit;
  // Whether a session over its budget is refused.
  const bool block;

 private:
  util::BoundedCache<std::string, std::uint64_t> counts_;
};

}  // namespace zentu::budget
