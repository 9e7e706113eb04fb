#pragma once
// The proxy's Prometheus collectors, the dashboard state beside them, and
// the dashboard snapshot. A copy of a MetricsRegistry is a cheap handle that
// shares every collector and the dashboard state with the original.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "metrics/prometheus.hpp"
#include "schema/telemetry.hpp"
#include "util/duration.hpp"

namespace zentu::metrics {

using SystemTime = std::chrono::system_clock::time_point;

// The cache outcomes of one second of wall-clock time. The window keeps
// counts per second rather than one entry per request, so its memory stays
// the same at any request rate.
struct CacheWindowSecond {
  std::int64_t second = 0;  // whole seconds since the Unix epoch
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

struct RecentRequest {
  std::string at;
  std::string provider;
  std::string model;
  std::string route;
  std::string cache_status;

  // An object with the members at, cache_status, model, provider, route.
  json::Value to_json() const;
  bool operator==(const RecentRequest&) const = default;
};

// The cache-outcome window of the last 300 seconds and the ten most recent
// requests, behind one mutex.
struct DashboardState {
  std::mutex mu;
  std::deque<CacheWindowSecond> window;  // oldest first, at most 301 seconds
  std::deque<RecentRequest> recent;      // newest first, at most 10
};

struct DashboardSnapshot {
  std::string updated_at;
  double cache_hit_rate_5m = 0;
  std::uint64_t cache_hits_5m = 0;
  std::uint64_t cache_misses_5m = 0;
  double estimated_dollars_saved = 0;
  double cache_replay_bytes_total = 0;
  double compressor_bytes_saved_total = 0;
  double compressor_blocks_stripped_total = 0;
  double compressor_scopes_active = 0;
  double redactions_total = 0;
  double cache_entries = 0;
  double requests_total = 0;
  double injections_detected_total = 0;
  double injections_blocked_total = 0;
  double agent_loops_stopped_total = 0;
  double budget_hits_total = 0;
  std::vector<RecentRequest> recent_requests;

  // An object with the members in ascending name order.
  json::Value to_json() const;
};

// "UTC days since epoch: D HH:MM:SS.mmmZ" of a wall-clock time (a time
// before 1970 counts as 1970-01-01 midnight).
std::string dashboard_time_text(SystemTime t);

class MetricsRegistry;

// What one schema telemetry event changes: an unavailable cause counts in
// zentu_schema_unavailable_total{cause}, a saturated queue in
// zentu_schema_queue_saturated_total, a latency is observed in seconds in the
// validation or compile histogram with result "ok".
void record_schema_event(const MetricsRegistry& metrics, const zentu_schema::telemetry::SchemaTelemetryEvent& event);

// "2xx", "4xx", "5xx", or "error" for any other status.
std::string_view status_class(std::uint16_t status);

class MetricsRegistry {
 public:
  static constexpr double kDefaultUsdPerToken = 0.000015;

  // Every collector registered, an empty dashboard, the default price.
  MetricsRegistry();
  static MetricsRegistry create() { return MetricsRegistry(); }

  // Counts one proxied request, its latency and its dashboard row.
  void record_request(std::string_view provider, std::string_view model, std::string_view route, bool stream,
                      std::string_view cache_status, util::Duration duration) const;
  // The same, with the wall-clock time of the dashboard update given.
  void record_request_at(std::string_view provider, std::string_view model, std::string_view route, bool stream,
                         std::string_view cache_status, util::Duration duration, SystemTime now) const;
  void record_upstream(std::string_view provider, std::uint16_t status, util::Duration elapsed) const;
  void record_error(std::string_view provider, std::string_view error_class) const;
  void record_cache_hit(std::string_view provider, std::uint64_t replay_bytes) const;
  void set_cache_key_strategy(std::string_view strategy, std::uint64_t window_size);

  // Puts the Prometheus sink of schema telemetry into the schema library's
  // hook slot, in place of any other sink (nothing when the slot is broken):
  // from then on every schema event of this process changes the four schema
  // collectors (record_schema_event).
  void install_schema_telemetry() const;

  // Sets the dashboard price when `configured` is finite and not negative.
  void set_usd_per_token(double configured);

  // The text exposition of every collector; empty when it cannot be made.
  std::string gather_to_string() const;

  DashboardSnapshot snapshot() const;
  DashboardSnapshot snapshot_at(SystemTime now) const;

 private:
  void record_request_impl(std::string_view provider, std::string_view model, std::string_view route, bool stream,
                           std::string_view cache_status, util::Duration duration, std::optional<SystemTime> now) const;

 public:
  // Fields, in registration order. Other parts of the proxy update some of
  // these collectors directly.
  std::shared_ptr<prometheus::Registry> registry;
  std::shared_ptr<prometheus::CounterVec> requests_total;               // provider, route, stream
  std::shared_ptr<prometheus::HistogramVec> request_duration_seconds;   // provider, cache_status
  std::shared_ptr<prometheus::HistogramVec> upstream_duration_seconds;  // provider, status_class
  std::shared_ptr<prometheus::HistogramVec> request_body_bytes;         // provider
  std::shared_ptr<prometheus::CounterVec> errors_total;                 // provider, error_class
  std::shared_ptr<prometheus::CounterVec> cache_hits_total;             // provider
  std::shared_ptr<prometheus::CounterVec> cache_misses_total;           // provider
  std::shared_ptr<prometheus::CounterVec> cache_stores_total;           // provider
  std::shared_ptr<prometheus::CounterVec> cache_replay_bytes_total;     // provider
  std::shared_ptr<prometheus::Gauge> cache_entries;
  std::shared_ptr<prometheus::CounterVec> cache_evictions_total;  // reason
  std::shared_ptr<prometheus::Counter> compressor_blocks_stripped_total;
  std::shared_ptr<prometheus::Counter> compressor_bytes_saved_total;
  std::shared_ptr<prometheus::Gauge> compressor_scopes_active;
  std::shared_ptr<prometheus::CounterVec> compressor_scope_evictions_total;  // reason
  std::shared_ptr<prometheus::CounterVec> redactions_total;                  // pattern
  std::shared_ptr<prometheus::Counter> redaction_restores_total;
  std::shared_ptr<prometheus::CounterVec> scope_mode_total;  // mode
  std::shared_ptr<prometheus::Counter> trusted_peer_rejections_total;
  std::shared_ptr<prometheus::GaugeVec> cache_key_strategy;  // strategy, window_size
  std::shared_ptr<prometheus::Gauge> process_threads;
  std::shared_ptr<prometheus::Gauge> process_resident_memory_bytes;
  std::shared_ptr<prometheus::Counter> injections_detected_total;
  std::shared_ptr<prometheus::Counter> injections_blocked_total;
  std::shared_ptr<prometheus::Counter> agent_loops_stopped_total;
  std::shared_ptr<prometheus::Counter> budget_hits_total;
  std::shared_ptr<prometheus::CounterVec> schema_unavailable_total;  // cause
  std::shared_ptr<prometheus::Counter> schema_queue_saturated_total;
  std::shared_ptr<prometheus::HistogramVec> schema_validation_duration_seconds;  // result
  std::shared_ptr<prometheus::HistogramVec> schema_compile_duration_seconds;     // result
  std::shared_ptr<DashboardState> dashboard;
  double usd_per_token = kDefaultUsdPerToken;
};

namespace detail {
// This process's thread count and resident memory in bytes, when the
// platform tells them (Linux: /proc/self/status).
struct ProcessStats {
  double threads = 1;
  double resident_bytes = 0;
};
ProcessStats read_process_stats();
}  // namespace detail

}  // namespace zentu::metrics
