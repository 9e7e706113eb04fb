/*
 * Checks the conversions between civil dates, Unix seconds and RFC 3339 text. Formatting writes
 * UTC with milliseconds, while parsing accepts offsets, finer fractions and leap seconds and
 * reduces them to whole seconds plus nanoseconds. Parsed instants can therefore be compared
 * directly, whatever offset they were written with. The last test ties the two directions
 * together.
 */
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
  // Nanoseconds are cut to milliseconds, not rounded: 42'999'999 prints as .042, and 999'999'999
  // stays .999 instead of carrying into the next second.
  for (const auto& c : cases) EXPECT_EQ(t::format_rfc3339_millis({c.secs, c.nanos}), c.want) << c.secs;
}

TEST(TimeTest, ClockBeforeEpochReadsAsZero) {
  // Five seconds before the epoch is clamped to zero, with no negative or wrapped count.
  const auto before = std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
  const auto u = t::from_system(before);
  EXPECT_EQ(u.secs, 0u);
  EXPECT_EQ(u.nanos, 0u);
}

TEST(TimeTest, CivilConversionsRoundTrip) {
  // The range reaches about 2190 years either side of 1970, so it includes dates before year 0.
  // The step of 997 days lands on varying months and days instead of repeating one date.
  for (std::int64_t d = -800000; d <= 800000; d += 997) {
    const auto c = t::civil_from_days(d);
    EXPECT_EQ(t::days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(t::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(t::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(t::days_from_civil(2023, 11, 14), 19675);
}

TEST(TimeTest, ParsesRfc3339DateTimes) {
  struct Case {
    const char* text;
    // Signed, unlike the seconds in the formatting cases, because parsed dates may lie before
    // 1970.
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // The offset is subtracted from the written time: 12:00+14:00 is 22:00Z the day before, so
  // 951782400 - 7200 = 951775200. Before 1970 the fraction still counts forward from the whole
  // second, which makes 23:59:59.999 on 1969-12-31 equal to -1 s plus 999'000'000 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", 0, 0},
      {"1970-01-01 00:00:00Z", 0, 0},
      {"1970-01-01_00:00:00Z", 0, 0},  // any ASCII character separates date and time
      {"1970-01-01T00:00:00-00:00", 0, 0},
      {"2026-07-25T00:00:00.000Z", 1784937600, 0},
      {"2026-01-31T08:05:09.042Z", 1769846709, 42'000'000},
      {"2026-01-31T08:05:09.5Z", 1769846709, 500'000'000},
      {"2026-01-31T08:05:09.123456789Z", 1769846709, 123'456'789},
      {"2026-01-31T08:05:09.1234567899999999999999Z", 1769846709, 123'456'789},  // truncated
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
      {"1900-01-01T00:00:00Z", -2208988800, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"2038-01-19T03:14:08Z", 2147483648, 0},
      {"2000-02-29T12:00:00+14:00", 951775200, 0},  // 22:00Z the day before
      {"2000-02-29T12:00:00-12:30", 951870600, 0},  // 00:30Z the day after
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      // Leap seconds: only in the last minute of a UTC day; they count as
      // the next day's first second.
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"2016-12-31T15:59:60.25-08:00", 1483228800, 250'000'000},
      {"2017-01-01T00:59:60+01:00", 1483228800, 0},
  };
  for (const auto& c : cases) {
    const auto got = t::parse_rfc3339(c.text);
    // Stops here on a refused text, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->secs, c.secs) << c.text;
    EXPECT_EQ(got->nanos, c.nanos) << c.text;
  }
}

TEST(TimeTest, RefusesInvalidRfc3339Texts) {
  // Ranges are checked on the written fields, but a leap second is judged in UTC: 23:59:60+01:00
  // is 22:59:60Z, so it is refused even on 2016-12-31.
  const char* cases[] = {
      "",
      "2026-01-31",
      "2026-01-31T08:05:09",    // no zone
      "2026-01-31T08:05Z",      // no seconds
      "2026-01-31T08:05:09.Z",  // empty fraction
      "2026-01-31T08:05:09,5Z",
      "2026-01-31T08:05:09ZZ",
      "2026-01-31T08:05:09Z ",
      " 2026-01-31T08:05:09Z",
      "2026-01-31T08:05:09+01",
      "2026-01-31T08:05:09+0100",
      "2026-01-31T08:05:09+24:00",
      "2026-01-31T08:05:09-01:60",
      "2026-01-31T08:05:09UTC",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",  // not a leap year: divisible by 100
      "2026-01-31T24:00:00Z",
      "2026-01-31T23:60:00Z",
      "2026-01-31T23:59:61Z",
      "2026-01-31T12:59:60Z",  // a leap second outside the last minute of the UTC day
      "2016-12-31T23:59:60+01:00",
      "2026-1-31T08:05:09Z",
      "02026-01-31T08:05:09Z",
      "+2026-01-31T08:05:09Z",
      "2026-01-31\xc3\xa9"
      "08:05:09Z",  // a separator outside ASCII
      "2026-01-31T08:05:0xZ",
      "2026/01/31T08:05:09Z",
  };
  for (const char* c : cases) EXPECT_FALSE(t::parse_rfc3339(c).has_value()) << c;
}

TEST(TimeTest, InstantsCompareAcrossOffsets) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // Digits past the ninth are dropped, so a 0.0000000001 s difference compares equal. The year
  // 2500 lies beyond what a signed 64-bit count of nanoseconds since 1970 can hold (year 2262), so
  // the order cannot rest on such a count.
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00+01:00", 0},
      {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00.000+01:00", 0},
      {"2026-03-01T10:00:00Z", "2026-03-02T00:00:00+14:00", 0},
      {"2026-03-01T10:00:00Z", "2026-02-28T22:00:00-12:00", 0},
      // As text "+14:00" sorts after "Z"-less prefixes of the same digits;
      // as instants the +14:00 time is 14 hours earlier.
      {"2026-03-01T10:00:00+14:00", "2026-03-01T09:00:00Z", -1},
      {"2026-03-01T10:00:00.0000000001Z", "2026-03-01T10:00:00Z", 0},
      {"2026-03-01T10:00:00.001Z", "2026-03-01T10:00:00Z", 1},
      {"1969-12-31T23:59:59.5Z", "1970-01-01T00:00:00Z", -1},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", 1},
      {"2016-12-31T23:59:59.999Z", "2016-12-31T23:59:60Z", -1},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.5Z", 0},
      {"2500-01-01T00:00:00Z", "2038-01-19T03:14:08Z", 1},
  };
  for (const auto& c : cases) {
    const auto a = t::parse_rfc3339(c.a), b = t::parse_rfc3339(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    const auto cmp = *a <=> *b;
    // Reduces the ordering to -1, 0 or 1 so that it can be compared with the table.
    const int got = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
    EXPECT_EQ(got, c.order) << c.a << " / " << c.b;
  }
}

TEST(TimeTest, FormattedTimesReadBack) {
  // 253402300799 is the last second of year 9999. One second later the formatter writes a
  // five-digit year, which the parser does not read back.
  for (std::uint64_t secs : {0ULL, 951782400ULL, 1769846709ULL, 253402300799ULL}) {
    // Whole milliseconds, because finer digits would be lost in the text.
    const t::UnixTime u{secs, 42'000'000};
    const auto back = t::parse_rfc3339(t::format_rfc3339_millis(u));
    ASSERT_TRUE(back.has_value()) << secs;
    EXPECT_EQ(back->secs, static_cast<std::int64_t>(secs));
    EXPECT_EQ(back->nanos, 42'000'000u);
  }
}
