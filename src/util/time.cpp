/*
 * Converts between clock readings, day counts, calendar dates and RFC 3339 text. Formatting splits
 * seconds into days and a time of day and passes the days to civil_from_days; parsing checks each
 * field, then uses days_from_civil and subtracts the zone offset. Both calendar functions count
 * years from 1 March, which puts the leap day last, and work in 400-year eras of 146097 days.
 */
#include "util/time.hpp"

#include <cstdio>

namespace zentu::util::time {

UnixTime from_system(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  if (ns < 0) return {};
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

UnixTime now() { return from_system(std::chrono::system_clock::now()); }

// Howard Hinnant's civil-from-days and days-from-civil algorithms.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. Day 0 of Unix time becomes 719468, giving era 4, doe 135080, yoe
  // 369, doy 306 and mp 10: 1 January, in the March-based year 1969.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down and keep
  // doe from going negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  return {m <= 2 ? y + 1 : y, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 January gives (153 * 10 + 2) / 5 + 0 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_rfc3339_millis(UnixTime t) {
  const auto days = static_cast<std::int64_t>(t.secs / 86400);
  const std::uint64_t sod = t.secs % 86400;
  const CivilDate c = civil_from_days(days);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(c.year),
                              c.month, c.day, static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod % 3600 / 60),
                              static_cast<unsigned>(sod % 60), static_cast<unsigned>(t.nanos / 1'000'000));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

// Reads `n` ASCII digits at `pos`; nothing when one is missing.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checked before any byte is read, so callers may pass a position past the end of the text.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD?hh:mm:ss is 19 bytes.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  // A byte of 0x80 or more would be part of a multi-byte character, not a single ASCII separator.
  if (static_cast<unsigned char>(s[10]) >= 0x80) return std::nullopt;
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Value of the next digit in nanoseconds: ".25" adds 200000000 and then 50000000. After the
    // ninth digit it reaches 0, so further digits are consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = s[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // The order matters: om has a value only if the text reaches pos + 5, which makes reading
    // s[pos + 3] valid.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Local time minus the offset is UTC.
  const std::int64_t minutes_of_day = *hour * 60 + *minute - offset_minutes;
  // The offset can push the minutes below 0 or past 1439, so they are wrapped into one day:
  // 08:59:60+09:00 gives -1, which wraps to 1439 and is accepted.
  if (*second == 60 && ((minutes_of_day % 1440) + 1440) % 1440 != 23 * 60 + 59) return std::nullopt;
  // No carry is needed: negative or oversized minutes, and second 60, simply move the sum into the
  // neighbouring day.
  const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + minutes_of_day * 60 + *second;
  return Instant{secs, nanos};
}

}  // namespace zentu::util::time
