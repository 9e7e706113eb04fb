#pragma once
// UTC calendar arithmetic and the RFC 3339 time texts of the product.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentu::util::time {

// Seconds and nanoseconds since 1970-01-01T00:00:00Z, never before it.
struct UnixTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999
};

// A system-clock reading; a clock before 1970 reads as 0 s 0 ns.
UnixTime from_system(std::chrono::system_clock::time_point tp);
UnixTime now();

struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1 ..= 12
  std::uint32_t day = 1;    // 1 ..= 31
};

// Proleptic Gregorian calendar: day 0 is 1970-01-01.
CivilDate civil_from_days(std::int64_t days);
// The inverse, applied to the values as given (out-of-range months and days
// are not checked; callers with small inputs get exact arithmetic).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// YYYY-MM-DDTHH:MM:SS.mmmZ: the year zero-padded to at least four digits,
// the sub-second part truncated to milliseconds.
std::string format_rfc3339_millis(UnixTime t);

// A point in time on the UTC time line: seconds since 1970-01-01T00:00:00Z
// (negative before it) and the nanoseconds that follow. Instants order and
// compare as points in time, whatever offset their texts were written in.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Reads an RFC 3339 date-time: YYYY-MM-DD, any one ASCII character as the
// separator (usually "T"), hh:mm:ss, an optional fraction of one or more
// digits after ".", then "Z", "z" or an offset +hh:mm / -hh:mm (hh 00-23,
// mm 00-59; -00:00 is UTC). Nothing may follow. Years 0000 to 9999 of the
// proleptic Gregorian calendar; days are checked against the month and leap
// years; hours 00-23, minutes 00-59, seconds 00-59.
// Second 60 (a leap second) is accepted only where one can occur, in the
// last minute of a UTC day (23:59:60Z, or 15:59:60-08:00), and counts as the
// first second of the next day, as Unix time does: 23:59:60.5Z is the same
// instant as 00:00:00.5Z of the following day, later than any 23:59:59.x.
// Fraction digits after the ninth are dropped (truncated, not rounded).
// Nothing on a text that does not match.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace zentu::util::time
