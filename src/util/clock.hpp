#pragma once
// An injectable monotonic clock, so time-based behaviour can be tested
// without sleeping.

#include <atomic>
#include <chrono>
#include <memory>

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

}  // namespace zentu::util
