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
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;                         // [1, 31]
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;                            // [1, 12]
  return {m <= 2 ? y + 1 : y, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_rfc3339_millis(UnixTime t) {
  const auto days = static_cast<std::int64_t>(t.secs / 86400);
  const std::uint64_t sod = t.secs % 86400;
  const CivilDate c = civil_from_days(days);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                              static_cast<long long>(c.year), c.month, c.day,
                              static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod % 3600 / 60),
                              static_cast<unsigned>(sod % 60), static_cast<unsigned>(t.nanos / 1'000'000));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace zentu::util::time
