#pragma once
// Injectable clocks, so time-based behaviour can be tested without sleeping:
// a monotonic one for intervals, a wall clock for dates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "util/time.hpp"

namespace zentu::util {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  static std::shared_ptr<const Clock> shared() {
    static auto c = std::make_shared<const SteadyClock>();
    return c;
  }
};

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load(std::memory_order_relaxed))); }
  void advance(duration d) { ticks_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::atomic<duration::rep> ticks_{duration(std::chrono::hours(1)).count()};
};

// `at + d`, held at the clock's largest instant instead of overflowing.
inline Clock::time_point saturating_add(Clock::time_point at, Clock::duration d) {
  if (d > Clock::time_point::max() - at) return Clock::time_point::max();
  return at + d;
}

// The calendar time (UTC), for checks against dates written in documents.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual time::UnixTime now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  time::UnixTime now() const override { return time::now(); }
  static std::shared_ptr<const WallClock> shared() {
    static auto c = std::make_shared<const SystemWallClock>();
    return c;
  }
};

// A wall clock that shows whatever it was last set to (the epoch at first).
class FakeWallClock final : public WallClock {
 public:
  time::UnixTime now() const override {
    const std::uint64_t n = nanos_.load(std::memory_order_relaxed);
    return {n / 1'000'000'000u, static_cast<std::uint32_t>(n % 1'000'000'000u)};
  }
  // Times up to the year 2554 fit.
  void set(time::UnixTime t) { nanos_.store(t.secs * 1'000'000'000u + t.nanos, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> nanos_{0};
};

}  // namespace zentu::util
