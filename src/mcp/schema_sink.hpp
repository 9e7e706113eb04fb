#pragma once
// The wrapper's schema-telemetry sink: each event of the schema library
// becomes a small JSON object offered, without waiting, to the reporter's
// bounded queue, from where the reporter posts batches to the proxy's
// "/api/schema-telemetry". Telemetry never slows or fails a validation: a
// full or closed queue drops the message.

#include <cstddef>
#include <functional>
#include <optional>

#include "json/json.hpp"
#include "schema/telemetry.hpp"
#include "util/bounded_queue.hpp"

namespace zentu::mcp::report {

// Room of the reporter's schema-telemetry queue.
inline constexpr std::size_t kSchemaTelemetryQueue = 256;

// {"duration_ns":N,"kind":"validation_latency"|"compile_latency"} or
// {"cause":C,"kind":"unavailable"}; none for QueueSaturated, which the
// proxy rebuilds from an "unavailable" message with cause "queue_full".
std::optional<json::Value> schema_event_message(const zentu_schema::telemetry::SchemaTelemetryEvent& event);

// Puts the JSON sink, owning `queue`, into the schema library's hook slot in
// place of any other sink; does nothing when the slot is broken.
// `on_queued`, when given, runs after each message the queue took (under
// the slot's lock: it must be short and must not send telemetry).
void install_json_schema_sink(util::QueueSender<json::Value> queue, std::function<void()> on_queued = {});

}  // namespace zentu::mcp::report
