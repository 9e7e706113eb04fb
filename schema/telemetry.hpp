#pragma once
// Process-wide counters of what the schema worker pool does, and one
// replaceable sink that receives each happening as an event.
//
// The counters are lock-free. The sink runs under the hook slot's mutex, so
// sinks never run at the same time; a sink must be short and must not send
// schema telemetry itself. A sink that throws marks the slot broken: the
// exception stops there, later events are dropped, the counters keep
// counting, and no installer can put a sink in again.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/duration.hpp"

namespace zentu_schema::telemetry {

enum class UnavailableCause : std::uint8_t { QueueFull = 0, Deadline = 1, WorkerPanic = 2, PoolInit = 3 };

// "queue_full", "deadline", "worker_panic", "pool_init".
std::string_view cause_name(UnavailableCause cause);
std::optional<UnavailableCause> parse_cause(std::string_view name);

// Seconds and nanoseconds below one second.
using Duration = zentu::util::Duration;
// Nanoseconds of a duration in wrapping 64-bit arithmetic.
std::uint64_t wrapping_nanos(Duration d);
// Nanoseconds of a duration, saturated at the largest 64-bit value.
std::uint64_t saturating_nanos(Duration d);
// A count of nanoseconds split into seconds and nanoseconds.
Duration from_nanos(std::uint64_t ns);

// The nine counters, in this order.
struct SchemaTelemetrySnapshot {
  std::uint64_t unavailable_queue_full = 0;
  std::uint64_t unavailable_deadline = 0;
  std::uint64_t unavailable_worker_panic = 0;
  std::uint64_t unavailable_pool_init = 0;
  std::uint64_t queue_saturated = 0;
  std::uint64_t validation_count = 0;
  std::uint64_t validation_total_ns = 0;
  std::uint64_t compile_count = 0;
  std::uint64_t compile_total_ns = 0;
  bool operator==(const SchemaTelemetrySnapshot&) const = default;
};

struct SchemaTelemetryEvent {
  enum class Kind : std::uint8_t { Unavailable, QueueSaturated, ValidationLatency, CompileLatency };
  Kind kind = Kind::QueueSaturated;
  UnavailableCause cause = UnavailableCause::QueueFull;  // Unavailable only
  Duration duration;                                     // the two latencies only

  static SchemaTelemetryEvent unavailable(UnavailableCause c) { return {Kind::Unavailable, c, {}}; }
  static SchemaTelemetryEvent queue_saturated() { return {Kind::QueueSaturated, UnavailableCause::QueueFull, {}}; }
  static SchemaTelemetryEvent validation_latency(Duration d) { return {Kind::ValidationLatency, {}, d}; }
  static SchemaTelemetryEvent compile_latency(Duration d) { return {Kind::CompileLatency, {}, d}; }
  bool operator==(const SchemaTelemetryEvent&) const = default;
};

using Sink = std::function<void(const SchemaTelemetryEvent&)>;

// One mutex over an optional sink and the broken mark.
class HookSlot {
 public:
  // Puts `sink` in, dropping the one that was there; waits for a sink call in
  // progress. When the slot is broken the new sink is dropped instead and
  // the result is false.
  bool install(Sink sink);
  // Calls the sink, if any, with the event under the mutex; drops the event
  // when the slot is broken. Never throws.
  void emit(const SchemaTelemetryEvent& event) noexcept;
  bool is_broken() const;

 private:
  mutable std::mutex mu_;
  Sink sink_;
  bool broken_ = false;
};

// The process-wide slot, empty until an installer fills it.
HookSlot& hook_slot();
// Sends one event to the process-wide slot.
void emit(const SchemaTelemetryEvent& event) noexcept;

// Raises the cause's counter; for queue_full also `queue_saturated`, whose
// event goes first; then sends Unavailable.
void record_unavailable(UnavailableCause cause) noexcept;
// One more compile and its nanoseconds, then CompileLatency.
void record_compile_latency(Duration d) noexcept;
// One more validation and its nanoseconds, then ValidationLatency.
void record_validation_latency(Duration d) noexcept;

// Each counter read on its own.
SchemaTelemetrySnapshot snapshot();

}  // namespace zentu_schema::telemetry
