/*
 * Counts what happens to schema jobs and passes each happening on to one optional sink. A record
 * function raises its atomic counters first and then sends the event, so the counts hold even when
 * no sink is installed or the slot is broken. Counters and slot are process-wide, built on first
 * use and never freed; snapshot reads the counters without a lock.
 */
#include "schema/telemetry.hpp"

#include <atomic>
#include <limits>

namespace zentu_schema::telemetry {

namespace {

struct Counters {
  // Indexed by the numeric value of UnavailableCause; snapshot reads the slots back in that order.
  std::atomic<std::uint64_t> unavailable[4] = {};
  std::atomic<std::uint64_t> queue_saturated{0};
  std::atomic<std::uint64_t> validation_count{0};
  std::atomic<std::uint64_t> validation_total_ns{0};
  std::atomic<std::uint64_t> compile_count{0};
  std::atomic<std::uint64_t> compile_total_ns{0};
};

// Never destroyed: worker threads may record while the process exits.
Counters& counters() {
  static Counters* c = new Counters();
  return *c;
}

}  // namespace

std::string_view cause_name(UnavailableCause cause) {
  switch (cause) {
    case UnavailableCause::QueueFull: return "queue_full";
    case UnavailableCause::Deadline: return "deadline";
    case UnavailableCause::WorkerPanic: return "worker_panic";
    case UnavailableCause::PoolInit: return "pool_init";
  }
  return "";
}

std::optional<UnavailableCause> parse_cause(std::string_view name) {
  for (auto c : {UnavailableCause::QueueFull, UnavailableCause::Deadline, UnavailableCause::WorkerPanic,
                 UnavailableCause::PoolInit})
    if (cause_name(c) == name) return c;
  return std::nullopt;
}

std::uint64_t wrapping_nanos(Duration d) { return d.secs * 1'000'000'000ULL + d.nanos; }

std::uint64_t saturating_nanos(Duration d) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Compared by division, so the test itself cannot overflow. With up to 709551615 nanos the
  // largest secs that fits is 18446744073; from 709551616 nanos on it is 18446744072, and anything
  // above gives max.
  if (d.secs > (max - d.nanos) / 1'000'000'000ULL) return max;
  return d.secs * 1'000'000'000ULL + d.nanos;
}

// 1500000000 becomes 1 second and 500000000 nanoseconds.
Duration from_nanos(std::uint64_t ns) {
  return Duration{ns / 1'000'000'000ULL, static_cast<std::uint32_t>(ns % 1'000'000'000ULL)};
}

bool HookSlot::install(Sink sink) {
  Sink old;
  {
    std::lock_guard lock(mu_);
    if (broken_) return false;
    old = std::move(sink_);
    // An empty sink is accepted and switches delivery off, as emit skips an empty one.
    sink_ = std::move(sink);
  }
  return true;  // the old sink is destroyed outside the lock
}

void HookSlot::emit(const SchemaTelemetryEvent& event) noexcept {
  std::lock_guard lock(mu_);
  if (broken_ || !sink_) return;
  try {
    sink_(event);
  } catch (...) {
    // Set under the lock, so the next emit or install already sees it. sink_ stays stored but is
    // not called again.
    broken_ = true;
  }
}

bool HookSlot::is_broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

HookSlot& hook_slot() {
  static HookSlot* slot = new HookSlot();
  return *slot;
}

void emit(const SchemaTelemetryEvent& event) noexcept { hook_slot().emit(event); }

void record_unavailable(UnavailableCause cause) noexcept {
  auto& c = counters();
  // The mask keeps the index within the four slots whatever value the cause holds.
  c.unavailable[static_cast<int>(cause) & 3].fetch_add(1);
  if (cause == UnavailableCause::QueueFull) {
    c.queue_saturated.fetch_add(1);
    emit(SchemaTelemetryEvent::queue_saturated());
  }
  emit(SchemaTelemetryEvent::unavailable(cause));
}

void record_compile_latency(Duration d) noexcept {
  auto& c = counters();
  c.compile_count.fetch_add(1);
  c.compile_total_ns.fetch_add(wrapping_nanos(d));
  emit(SchemaTelemetryEvent::compile_latency(d));
}

void record_validation_latency(Duration d) noexcept {
  auto& c = counters();
  c.validation_count.fetch_add(1);
  c.validation_total_ns.fetch_add(wrapping_nanos(d));
  emit(SchemaTelemetryEvent::validation_latency(d));
}

// A record running at the same time may show in a count but not yet in its total, since the two
// are separate atomics.
SchemaTelemetrySnapshot snapshot() {
  auto& c = counters();
  SchemaTelemetrySnapshot s;
  s.unavailable_queue_full = c.unavailable[0].load();
  s.unavailable_deadline = c.unavailable[1].load();
  s.unavailable_worker_panic = c.unavailable[2].load();
  s.unavailable_pool_init = c.unavailable[3].load();
  s.queue_saturated = c.queue_saturated.load();
  s.validation_count = c.validation_count.load();
  s.validation_total_ns = c.validation_total_ns.load();
  s.compile_count = c.compile_count.load();
  s.compile_total_ns = c.compile_total_ns.load();
  return s;
}

}  // namespace zentu_schema::telemetry
