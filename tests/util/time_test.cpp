#include "util/time.hpp"

#include <gtest/gtest.h>

namespace t = zentu::util::time;

TEST(TimeTest, FormatsRfc3339WithMillis) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t nanos;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {1784937600, 0, "2026-07-25T00:00:00.000Z"},
      {1769846709, 42'999'999, "2026-01-31T08:05:09.042Z"},
      {951782400, 999'999'999, "2000-02-29T00:00:00.999Z"},  // leap day of a 400-year
      {253402300799, 0, "9999-12-31T23:59:59.000Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::format_rfc3339_millis({c.secs, c.nanos}), c.want) << c.secs;
}

TEST(TimeTest, ClockBeforeEpochReadsAsZero) {
  const auto before = std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
  const auto u = t::from_system(before);
  EXPECT_EQ(u.secs, 0u);
  EXPECT_EQ(u.nanos, 0u);
}

TEST(TimeTest, CivilConversionsRoundTrip) {
  for (std::int64_t d = -800000; d <= 800000; d += 997) {
    const auto c = t::civil_from_days(d);
    EXPECT_EQ(t::days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(t::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(t::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(t::days_from_civil(2023, 11, 14), 19675);
}
