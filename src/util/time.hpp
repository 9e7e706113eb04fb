#pragma once
// UTC calendar arithmetic and the RFC 3339 time texts of the product.

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace zentu::util::time
