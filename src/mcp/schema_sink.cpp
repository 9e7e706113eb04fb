/*
 * Turns schema telemetry events into JSON values and passes them on from inside the library's
 * hook. The installed sink builds the message first, then offers it to the queue, and runs the
 * callback only for a message the queue took.
 */
#include "mcp/schema_sink.hpp"

#include <memory>
#include <string>

namespace zentu::mcp::report {

namespace telemetry = zentu_schema::telemetry;
using Kind = telemetry::SchemaTelemetryEvent::Kind;

std::optional<json::Value> schema_event_message(const telemetry::SchemaTelemetryEvent& event) {
  json::Value v = json::Value::object();
  switch (event.kind) {
    // None means nothing to send: the sink then touches neither the queue nor the callback.
    case Kind::QueueSaturated: return std::nullopt;
    case Kind::Unavailable:
      v["cause"] = std::string(telemetry::cause_name(event.cause));
      v["kind"] = "unavailable";
      return v;
    case Kind::ValidationLatency:
    case Kind::CompileLatency:
      v["duration_ns"] = telemetry::saturating_nanos(event.duration);
      v["kind"] = event.kind == Kind::ValidationLatency ? "validation_latency" : "compile_latency";
      return v;
  }
  return std::nullopt;
}

void install_json_schema_sink(util::QueueSender<json::Value> queue, std::function<void()> on_queued) {
  // The slot may call the sink from any thread; the sender is shared so the
  // sink stays copyable.
  auto sender = std::make_shared<util::QueueSender<json::Value>>(std::move(queue));
  telemetry::hook_slot().install(
      [sender, on_queued = std::move(on_queued)](const telemetry::SchemaTelemetryEvent& event) {
        auto message = schema_event_message(event);
        // The tests run left to right: without a message nothing is sent, a refused send skips the
        // callback, and an empty `on_queued` is not called.
        if (message && sender->try_send(std::move(*message)) == util::TrySend::Sent && on_queued) on_queued();
      });
}

}  // namespace zentu::mcp::report
