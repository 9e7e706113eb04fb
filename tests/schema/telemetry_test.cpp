/*
 * Checks that recording a telemetry outcome raises the right counters and hands the right events
 * to an installed sink. The counters and the hook slot belong to the process, so tests compare two
 * snapshots instead of absolute values, and the fixture empties the slot after each test. A
 * Recorder supplies the sink and keeps the events it receives for comparison. A sink that throws
 * breaks its slot for good, so that behaviour is tried on a local slot and, for the process-wide
 * one, in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "schema/telemetry.hpp"

namespace {

using namespace zentu_schema::telemetry;
using Kind = SchemaTelemetryEvent::Kind;

// Collects events in the order they arrive. The sink captures `this`, so a Recorder has to be
// alive whenever an event is emitted while its sink is installed.
class Recorder {
 public:
  Sink sink() {
    return [this](const SchemaTelemetryEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<SchemaTelemetryEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<SchemaTelemetryEvent> events_;
};

// The process-wide slot is left empty after each test.
class Telemetry : public ::testing::Test {
 protected:
  void TearDown() override { hook_slot().install(nullptr); }
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
// Counters a row does not name are zero in its delta, so raising a wrong counter fails as well as
// missing the right one. QueueFull is the row with two counters and two events, and the saturation
// event comes first.
TEST_F(Telemetry, EachRecordRaisesItsCountersBeforeItsEvents) {
  struct Case {
    void (*record)();
    SchemaTelemetrySnapshot delta;
    std::vector<SchemaTelemetryEvent> events;
  } cases[] = {
      {[] { record_unavailable(UnavailableCause::QueueFull); },
       {.unavailable_queue_full = 1, .queue_saturated = 1},
       {SchemaTelemetryEvent::queue_saturated(), SchemaTelemetryEvent::unavailable(UnavailableCause::QueueFull)}},
      {[] { record_unavailable(UnavailableCause::Deadline); },
       {.unavailable_deadline = 1},
       {SchemaTelemetryEvent::unavailable(UnavailableCause::Deadline)}},
      {[] { record_unavailable(UnavailableCause::WorkerPanic); },
       {.unavailable_worker_panic = 1},
       {SchemaTelemetryEvent::unavailable(UnavailableCause::WorkerPanic)}},
      {[] { record_unavailable(UnavailableCause::PoolInit); },
       {.unavailable_pool_init = 1},
       {SchemaTelemetryEvent::unavailable(UnavailableCause::PoolInit)}},
      {[] {
         // One second and 500,000,000 ns add 1,500,000,000 to the total, while the event carries
         // the duration as it was given.
         record_validation_latency({1, 500'000'000});
       },
       {.validation_count = 1, .validation_total_ns = 1'500'000'000},
       {SchemaTelemetryEvent::validation_latency({1, 500'000'000})}},
      {[] {
         record_compile_latency({0, 42});
       },
       {.compile_count = 1, .compile_total_ns = 42},
       {SchemaTelemetryEvent::compile_latency({0, 42})}},
  };
  for (const auto& c : cases) {
    // A new Recorder for each row, so the comparison sees the events of that row alone. The next
    // install replaces the previous row's sink before anything else is recorded.
    Recorder rec;
    ASSERT_TRUE(hook_slot().install(rec.sink()));
    const auto before = snapshot();
    c.record();
    const auto after = snapshot();
    // Filled by position, so the differences have to follow the order in which
    // SchemaTelemetrySnapshot declares its fields.
    const SchemaTelemetrySnapshot delta{after.unavailable_queue_full - before.unavailable_queue_full,
                                        after.unavailable_deadline - before.unavailable_deadline,
                                        after.unavailable_worker_panic - before.unavailable_worker_panic,
                                        after.unavailable_pool_init - before.unavailable_pool_init,
                                        after.queue_saturated - before.queue_saturated,
                                        after.validation_count - before.validation_count,
                                        after.validation_total_ns - before.validation_total_ns,
                                        after.compile_count - before.compile_count,
                                        after.compile_total_ns - before.compile_total_ns};
    EXPECT_EQ(delta, c.delta);
    EXPECT_EQ(rec.events(), c.events);
  }
}

// Counting does not depend on anyone listening: {2, 1} still adds 2 * 1,000,000,000 + 1 ns to the
// compile total.
TEST_F(Telemetry, WithoutASinkTheCountersStillCount) {
  hook_slot().install(nullptr);
  const auto before = snapshot();
  record_compile_latency({2, 1});
  EXPECT_EQ(snapshot().compile_count - before.compile_count, 1u);
  EXPECT_EQ(snapshot().compile_total_ns - before.compile_total_ns, 2'000'000'001u);
}

// Installing over a working sink succeeds and replaces it, so the first Recorder keeps its one
// event and the second sees just the later one.
TEST_F(Telemetry, ASecondSinkReplacesTheFirst) {
  Recorder first, second;
  ASSERT_TRUE(hook_slot().install(first.sink()));
  record_unavailable(UnavailableCause::Deadline);
  ASSERT_TRUE(hook_slot().install(second.sink()));
  record_unavailable(UnavailableCause::PoolInit);
  EXPECT_EQ(first.events().size(), 1u);
  EXPECT_EQ(second.events(),
            std::vector<SchemaTelemetryEvent>{SchemaTelemetryEvent::unavailable(UnavailableCause::PoolInit)});
}

// The largest 64-bit value, 18446744073709551615, is 18446744073 s and 709551615 ns. That duration
// converts exactly; one nanosecond more saturates to the same number.
TEST_F(Telemetry, DurationsConvertWithWrappingAndSaturation) {
  EXPECT_EQ(wrapping_nanos({1, 500'000'000}), 1'500'000'000u);
  EXPECT_EQ(saturating_nanos({18446744073, 709551615}), 18446744073709551615u);
  EXPECT_EQ(saturating_nanos({18446744074, 0}), 18446744073709551615u);
  EXPECT_EQ(saturating_nanos({18446744073, 709551616}), 18446744073709551615u);
  // The expected product is unsigned 64-bit arithmetic and wraps too: 18446744074000000000 minus
  // 2^64 leaves 290448384.
  EXPECT_EQ(wrapping_nanos({18446744074, 0}), 18446744074ull * 1'000'000'000ull);
  EXPECT_EQ(from_nanos(1'500'000'000), (Duration{1, 500'000'000}));
  EXPECT_EQ(cause_name(UnavailableCause::WorkerPanic), "worker_panic");
  EXPECT_EQ(parse_cause("pool_init"), UnavailableCause::PoolInit);
  // Names are matched with their case, so a capital letter makes the cause unknown.
  EXPECT_EQ(parse_cause("Queue_full"), std::nullopt);
}

// Uses a slot of its own, so the process-wide one stays usable for the other tests.
TEST_F(Telemetry, AThrowingSinkBreaksItsSlotWithoutReachingTheCaller) {
  HookSlot slot;
  int calls = 0;
  ASSERT_TRUE(slot.install([&](const SchemaTelemetryEvent&) {
    ++calls;
    throw std::runtime_error("sink failed");
  }));
  slot.emit(SchemaTelemetryEvent::queue_saturated());  // does not throw
  EXPECT_TRUE(slot.is_broken());
  slot.emit(SchemaTelemetryEvent::queue_saturated());
  EXPECT_EQ(calls, 1);  // dropped from now on
  // A broken slot refuses a new sink by returning false, and the emit after it shows that the
  // refused sink is not called either.
  EXPECT_FALSE(slot.install([&](const SchemaTelemetryEvent&) { ++calls; }));
  slot.emit(SchemaTelemetryEvent::queue_saturated());
  EXPECT_EQ(calls, 1);
}

TEST_F(Telemetry, TheProcessSlotBrokenByASinkKeepsCountingAndRefusesInstallers) {
  // In this style the child runs the test binary afresh instead of going on from a fork, which
  // matters when the parent may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child because the process-wide slot stays broken, and later tests assert that their
  // own installs succeed. The first event of the QueueFull record breaks the slot, yet both its
  // counters and the later latency still have to count. The exit code is 0 just when the counting,
  // the refusal of a new sink and the broken state all hold.
  EXPECT_EXIT(
      {
        hook_slot().install([](const SchemaTelemetryEvent&) { throw std::runtime_error("sink failed"); });
        const auto before = snapshot();
        record_unavailable(UnavailableCause::QueueFull);
        record_validation_latency({0, 5});
        const auto after = snapshot();
        const bool counted = after.unavailable_queue_full == before.unavailable_queue_full + 1 &&
                             after.queue_saturated == before.queue_saturated + 1 &&
                             after.validation_count == before.validation_count + 1;
        const bool refused = !hook_slot().install([](const SchemaTelemetryEvent&) {});
        std::exit(counted && refused && hook_slot().is_broken() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
