/*
 * Checks how BudgetTracker estimates tokens and counts them per session: idle reset, saturation,
 * concurrent use and the bound on the number of sessions. Idle time is driven by a FakeClock moved
 * by hand, so a day passes without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "budget/budget.hpp"
#include "util/clock.hpp"

using zentu::budget::BudgetTracker;
using zentu::util::FakeClock;
using namespace std::chrono_literals;

namespace {

// The expected values follow four characters to a token, rounded down, with at least 1 for text
// that is not empty. Counted in bytes, the eight emoji (32 bytes) would give 8 rather than 2.
TEST(BudgetEstimate, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  std::string four_hundred_two_byte;
  for (int i = 0; i < 400; ++i) four_hundred_two_byte += "\u00e9";
  std::string eight_emoji;
  for (int i = 0; i < 8; ++i) eight_emoji += "\U0001F600";
  const Case cases[] = {
      {"", 0}, {"a", 1}, {"abc", 1}, {"abcdefg", 1}, {"abcdefgh", 2}, {eight_emoji, 2}, {four_hundred_two_byte, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(BudgetTracker::estimate_tokens(c.text), c.want) << c.text;
}

TEST(BudgetTracker, CountsPerSessionAndResetsAfterIdle) {
  auto clock = std::make_shared<FakeClock>();
  BudgetTracker t(100, true, BudgetTracker::kDefaultIdleWindow, clock);
  EXPECT_EQ(t.limit, 100u);
  EXPECT_TRUE(t.block);
  EXPECT_EQ(t.current("a:s"), 0u);
  EXPECT_EQ(t.record("a:s", 10), 10u);
  EXPECT_EQ(t.record("a:s", 5), 15u);
  EXPECT_EQ(t.current("a:s"), 15u);
  EXPECT_EQ(t.current("a:other"), 0u);

  // A read renews the idle time: still there 23 h after the last read.
  clock->advance(23h);
  EXPECT_EQ(t.current("a:s"), 15u);
  // Now 46 h after the last record; the count survives only because the read in between renewed
  // it.
  clock->advance(23h);
  EXPECT_EQ(t.record("a:s", 1), 16u);
  // A full day without use: counts from 0 again.
  clock->advance(24h);
  // Exactly 24 h is already enough to expire a session.
  EXPECT_EQ(t.current("a:s"), 0u);
  EXPECT_EQ(t.record("a:s", 3), 3u);
}

TEST(BudgetTracker, RecordSaturates) {
  BudgetTracker t(0, false, BudgetTracker::kDefaultIdleWindow);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(t.record("s", max), max);
  // Plain unsigned addition would wrap to 0 here.
  EXPECT_EQ(t.record("s", 1), max);
  EXPECT_EQ(t.current("s"), max);
}

TEST(BudgetTracker, ConcurrentRecordsOfOneSessionAreAllCounted) {
  BudgetTracker t(0, false, BudgetTracker::kDefaultIdleWindow);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j) t.record("shared", 2);
    });
  }
  for (auto& th : threads) th.join();
  // An update lost between threads would leave the total below 8000.
  EXPECT_EQ(t.current("shared"), 8u * 500u * 2u);
}

TEST(BudgetTracker, SessionMapIsBounded) {
  BudgetTracker t(0, false, BudgetTracker::kDefaultIdleWindow);
  t.record("first", 7);
  // Together with "first" this makes one session more than the map may hold, so just one has to
  // go.
  for (std::size_t i = 0; i < BudgetTracker::kMaxSessions; ++i) t.record("s" + std::to_string(i), 1);
  // The least recently used session made room for the others.
  EXPECT_EQ(t.current("first"), 0u);
  // The next oldest session is still there, so no more were dropped than needed.
  EXPECT_EQ(t.current("s0"), 1u);
}

}  // namespace
