/*
 * Turns schema telemetry events into small JSON objects and checks how they travel through a
 * bounded queue. A test creates the queue, moves the sending end into the sink, records events
 * through the telemetry functions and then drains the receiver. The sink sits in a hook slot that
 * all tests share, so it has to be installed before anything is recorded and removed afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/schema_sink.hpp"

namespace {

namespace telemetry = zentu_schema::telemetry;
using zentu::json::Value;
using Event = telemetry::SchemaTelemetryEvent;

class JsonSchemaSink : public ::testing::Test {
 protected:
  // Without this, the next test would start with a sink that still feeds this test's queue.
  void TearDown() override { telemetry::hook_slot().install(nullptr); }
};

// Takes what is queued now and stops at the first empty read, so events must be recorded before
// the call.
std::vector<std::string> drain(zentu::util::QueueReceiver<Value>& rx) {
  std::vector<std::string> out;
  while (auto v = rx.try_recv()) out.push_back(zentu::json::to_compact(*v));
  return out;
}

// Durations are seconds and nanoseconds joined: {1, 500'000'000} gives 1500000000. 18446744074
// seconds exceed 64 bits of nanoseconds and are held at the maximum, 18446744073709551615.
TEST_F(JsonSchemaSink, EachEventBecomesOneSmallObjectAndSaturationNone) {
  struct Case {
    Event event;
    const char* message;  // null: no message
  } cases[] = {
      {Event::validation_latency({1, 500'000'000}), R"({"duration_ns":1500000000,"kind":"validation_latency"})"},
      {Event::compile_latency({0, 7}), R"({"duration_ns":7,"kind":"compile_latency"})"},
      {Event::compile_latency({18446744074, 0}), R"({"duration_ns":18446744073709551615,"kind":"compile_latency"})"},
      {Event::unavailable(telemetry::UnavailableCause::WorkerPanic),
       R"({"cause":"worker_panic","kind":"unavailable"})"},
      {Event::queue_saturated(), nullptr},
  };
  for (const auto& c : cases) {
    auto m = zentu::mcp::report::schema_event_message(c.event);
    if (!c.message) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(zentu::json::to_compact(*m), c.message);
  }
}

TEST_F(JsonSchemaSink, AQueueFullRejectionSendsOneMessage) {
  auto [tx, rx] = zentu::util::bounded_queue<Value>(zentu::mcp::report::kSchemaTelemetryQueue);
  zentu::mcp::report::install_json_schema_sink(std::move(tx));
  telemetry::record_unavailable(telemetry::UnavailableCause::QueueFull);
  telemetry::record_validation_latency({1, 500'000'000});
  EXPECT_EQ(drain(rx), (std::vector<std::string>{R"({"cause":"queue_full","kind":"unavailable"})",
                                                 R"({"duration_ns":1500000000,"kind":"validation_latency"})"}));
}

TEST_F(JsonSchemaSink, WithNoDrainingTheQueueKeeps256AndLosesTheRest) {
  auto [tx, rx] = zentu::util::bounded_queue<Value>(zentu::mcp::report::kSchemaTelemetryQueue);
  zentu::mcp::report::install_json_schema_sink(std::move(tx));
  // Values 0 to 256 are sent; the last one finds the queue full and is lost, so 255 ends the list.
  for (int i = 0; i < 257; ++i) telemetry::record_compile_latency({0, static_cast<std::uint32_t>(i)});
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.back(), R"({"duration_ns":255,"kind":"compile_latency"})");
}

TEST_F(JsonSchemaSink, ReplacingTheSinkDropsItsSendingEnd) {
  auto [tx, rx] = zentu::util::bounded_queue<Value>(4);
  zentu::mcp::report::install_json_schema_sink(std::move(tx));
  EXPECT_FALSE(rx.senders_gone());
  telemetry::hook_slot().install(nullptr);
  EXPECT_TRUE(rx.senders_gone());
  // With the slot empty, recording is harmless and sends nothing.
  telemetry::record_compile_latency({0, 1});
  EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
