/*
 * Estimates a text's tokens from its character count and adds them to running per-session totals
 * in a single bounded cache, which also drops idle sessions. Nothing here compares a total with
 * the limit.
 */
#include "budget/budget.hpp"

#include <limits>
#include <optional>

namespace zentu::budget {

BudgetTracker::BudgetTracker(std::uint64_t limit_, bool block_, std::chrono::seconds idle_window,
                             std::shared_ptr<const util::Clock> clock)
    : limit(limit_),
      block(block_),
      counts_(util::CacheLimits{kMaxSessions, std::nullopt,
                                std::chrono::duration_cast<util::Clock::duration>(idle_window)},
              std::move(clock)) {}

std::uint64_t BudgetTracker::estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;  // every byte that starts a character
  }
  // Three characters give 3 / 4 = 0, raised to 1; nine give 2.
  return chars / 4 > 0 ? chars / 4 : 1;
}

std::uint64_t BudgetTracker::record(std::string_view session_key, std::uint64_t tokens) {
  // One atomic step per entry, so concurrent requests of a session are all
  // counted.
  auto stored = counts_.update(std::string(session_key), [tokens](std::optional<std::uint64_t> cur) {
    std::uint64_t base = cur.value_or(0);
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Comparing with max - base avoids a sum that could wrap: when base is max - 5, adding 10
    // stores max, not 4.
    return std::optional<std::uint64_t>(tokens > max - base ? max : base + tokens);
  });
  return stored.value_or(0);
}

std::uint64_t BudgetTracker::current(std::string_view session_key) {
  return counts_.get(std::string(session_key)).value_or(0);
}

}  // namespace zentu::budget
