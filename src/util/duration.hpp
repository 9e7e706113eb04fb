#pragma once
// A span of time that covers the full range of the duration settings:
// whole seconds (any 64-bit count) plus nanoseconds.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace zentu::util {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  // A clock span; a negative span gives zero.
  static constexpr Duration from_chrono(std::chrono::nanoseconds d) {
    if (d.count() < 0) return {};
    return {static_cast<std::uint64_t>(d.count() / 1'000'000'000),
            static_cast<std::uint32_t>(d.count() % 1'000'000'000)};
  }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  constexpr std::uint64_t as_millis_saturating() const {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (secs > (max - nanos / 1'000'000) / 1000) return max;
    return secs * 1000 + nanos / 1'000'000;
  }
  // For timers: clamps at the largest steady-clock interval.
  std::chrono::nanoseconds to_chrono() const {
    constexpr std::uint64_t max_secs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs > max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  }
  constexpr auto operator<=>(const Duration&) const = default;
};

}  // namespace zentu::util
