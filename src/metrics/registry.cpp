/*
 * Builds the process's set of Prometheus collectors, records proxy events into them, and reads
 * them back as a text scrape or as a dashboard snapshot. The constructor creates each collector,
 * keeps it as a member and hands the same shared pointer to the registry, so an update through the
 * member is seen by the next gather. Lifetime totals live in the collectors, while the five-minute
 * hit and miss window and the recent rows live in the dashboard state behind its own mutex. A
 * snapshot joins both sources. Schema events reach their collectors directly or, after
 * install_schema_telemetry, through the hook slot.
 */
#include "metrics/registry.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "telemetry/log.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace zentu::metrics {

namespace {

constexpr const char* kTarget = "zentu_proxy::metrics";
// Length of the cache hit and miss window; trim_window applies it both when recording and when
// taking a snapshot.
constexpr auto kWindow = std::chrono::seconds(300);
// Cap on the dashboard's recent rows; the oldest row is dropped once an insert exceeds it.
constexpr std::size_t kRecentMax = 10;

// Upper bounds in bytes, ascending as Histogram requires. A body larger than 10485760 bytes falls
// in the implied +Inf bucket. The static is built once, on first use, and C++ makes that
// initialization thread-safe.
const std::vector<double>& size_buckets() {
  static const std::vector<double> b = {1024, 4096, 16384, 65536, 262144, 1048576, 5242880, 10485760};
  return b;
}

// Joins whole seconds and the nanosecond remainder, as the timing histograms observe seconds: 1 s
// and 500000000 ns give 1.5.
double seconds_of(util::Duration d) { return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9; }

// Turns a failed registration, such as a duplicate or malformed name, into an exception, so the
// MetricsRegistry constructor fails rather than leaving a collector that no scrape would show.
void check(util::Result<void, std::string> r) {
  if (!r) throw std::logic_error("metrics registration failed: " + r.error());
}

// Drops the seconds that lie wholly before now - 300 s. An outcome is so
// counted for at least 300 seconds and at most one second longer.
void trim_window(std::deque<CacheWindowSecond>& window, SystemTime now) {
  // Subtracting the window from a time this close to the clock's minimum would overflow, so
  // nothing is dropped.
  if (now < SystemTime::min() + kWindow) return;  // the cutoff cannot be formed
  // An entry goes only when its whole second has ended by the cutoff. With now at 1000.5 the
  // cutoff is 700.5: second 699 ends at 700 and is dropped, second 700 ends at 701 and stays.
  // Stopping at the first entry to keep is enough because the deque is in ascending order.
  const SystemTime cutoff = now - kWindow;
  while (!window.empty() && SystemTime(std::chrono::seconds(window.front().second + 1)) <= cutoff) window.pop_front();
}

// Counts one outcome in the second of `now`. The clock is read under the
// mutex; a wall clock that stepped back counts in the newest second.
void add_outcome(std::deque<CacheWindowSecond>& window, SystemTime now, bool hit) {
  // Floor rather than truncation, so times before the epoch also land in the second that contains
  // them: -0.5 s belongs to second -1, not 0.
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // A new entry is opened only for a later second, which keeps the deque strictly ascending, as
  // trim_window needs. If the newest entry is second 100 and now falls in second 98, the outcome
  // is added to second 100.
  if (window.empty() || second > window.back().second) window.push_back(CacheWindowSecond{second, 0, 0});
  (hit ? window.back().hits : window.back().misses) += 1;
}

// The four schema collectors, shared with the registry they came from.
struct SchemaCollectors {
  // Labelled by cause; the two histograms below are labelled by result.
  std::shared_ptr<prometheus::CounterVec> unavailable;
  std::shared_ptr<prometheus::Counter> saturated;
  std::shared_ptr<prometheus::HistogramVec> validation;
  std::shared_ptr<prometheus::HistogramVec> compile;

  // Maps one event to one collector update. Only the event fields its kind needs are read: the
  // cause for Unavailable, the duration for the two latency kinds, and neither for QueueSaturated.
  void apply(const zentu_schema::telemetry::SchemaTelemetryEvent& e) const {
    using Kind = zentu_schema::telemetry::SchemaTelemetryEvent::Kind;
    switch (e.kind) {
      case Kind::Unavailable:
        unavailable->with_label_values({zentu_schema::telemetry::cause_name(e.cause)}).inc();
        return;
      case Kind::QueueSaturated: saturated->inc(); return;
      // The result label is the fixed value "ok" for both latency kinds, so each of these
      // histograms gets a single series from here.
      case Kind::ValidationLatency: validation->with_label_values({"ok"}).observe(seconds_of(e.duration)); return;
      case Kind::CompileLatency: compile->with_label_values({"ok"}).observe(seconds_of(e.duration)); return;
    }
  }
};

// The initializer is positional and must follow the field order of SchemaCollectors. The
// validation and compile histograms have the same type, so swapping them would still compile and
// would mix up the two metrics.
SchemaCollectors schema_collectors(const MetricsRegistry& m) {
  return {m.schema_unavailable_total, m.schema_queue_saturated_total, m.schema_validation_duration_seconds,
          m.schema_compile_duration_seconds};
}

}  // namespace

// Records an event into the given registry without going through the hook slot, using the same
// mapping as the installed hook.
void record_schema_event(const MetricsRegistry& metrics, const zentu_schema::telemetry::SchemaTelemetryEvent& event) {
  schema_collectors(metrics).apply(event);
}

void MetricsRegistry::install_schema_telemetry() const {
  // The lambda owns copies of the shared pointers instead of capturing this, so the hook can still
  // record after this MetricsRegistry object is gone.
  zentu_schema::telemetry::hook_slot().install(
      [collectors = schema_collectors(*this)](const zentu_schema::telemetry::SchemaTelemetryEvent& e) {
        collectors.apply(e);
      });
}

// Writes the day number since the epoch followed by the time of day, with milliseconds truncated.
// For example, 90061 s and 5000000 ns give "UTC days since epoch: 1 01:01:01.005Z", since 90061 is
// 86400 + 3600 + 60 + 1.
std::string dashboard_time_text(SystemTime t) {
  const auto u = util::time::from_system(t);
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "UTC days since epoch: %llu %02u:%02u:%02u.%03uZ",
                              static_cast<unsigned long long>(u.secs / 86400),
                              static_cast<unsigned>(u.secs % 86400 / 3600), static_cast<unsigned>(u.secs % 3600 / 60),
                              static_cast<unsigned>(u.secs % 60), static_cast<unsigned>(u.nanos / 1'000'000));
  // snprintf returns the length it wanted to write, which equals the length written because 96
  // bytes hold the longest possible text. A negative return means an encoding error and gives an
  // empty string.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Folds a status into one of four label values, so the number of upstream series per provider
// stays bounded. Codes outside the three ranges, such as 0, 101 or 302, become "error".
std::string_view status_class(std::uint16_t status) {
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return "error";
}

json::Value RecentRequest::to_json() const {
  return json::Value{
      {"at", at}, {"cache_status", cache_status}, {"model", model}, {"provider", provider}, {"route", route}};
}

json::Value DashboardSnapshot::to_json() const {
  // Starts as an array, so a snapshot with no recent requests still carries a list under
  // recent_requests.
  json::Value rows = json::Value::array();
  for (const auto& r : recent_requests) rows.push_back(r.to_json());
  json::Value v = json::Value::object();
  v["agent_loops_stopped_total"] = agent_loops_stopped_total;
  v["budget_hits_total"] = budget_hits_total;
  v["cache_entries"] = cache_entries;
  v["cache_hit_rate_5m"] = cache_hit_rate_5m;
  v["cache_hits_5m"] = cache_hits_5m;
  v["cache_misses_5m"] = cache_misses_5m;
  v["cache_replay_bytes_total"] = cache_replay_bytes_total;
  v["compressor_blocks_stripped_total"] = compressor_blocks_stripped_total;
  v["compressor_bytes_saved_total"] = compressor_bytes_saved_total;
  v["compressor_scopes_active"] = compressor_scopes_active;
  v["estimated_dollars_saved"] = estimated_dollars_saved;
  v["injections_blocked_total"] = injections_blocked_total;
  v["injections_detected_total"] = injections_detected_total;
  v["recent_requests"] = std::move(rows);
  v["redactions_total"] = redactions_total;
  v["requests_total"] = requests_total;
  v["updated_at"] = updated_at;
  return v;
}

// The number given to each labelled family must equal the length of the label name list registered
// with it, and callers must pass values in that same order. The family cuts or pads a list of
// another length, so a mismatch would not raise an error but would put values under the wrong
// names.
MetricsRegistry::MetricsRegistry() {
  namespace p = prometheus;
  const auto& timing = p::default_buckets();
  registry = std::make_shared<p::Registry>();
  auto& r = *registry;

  requests_total = std::make_shared<p::CounterVec>(3);
  check(r.register_counter_vec("zentu_requests_total", "Total intercepted proxy requests.",
                               {"provider", "route", "stream"}, requests_total));
  // The bounds are copied into the family's factory, and each new label combination gets a
  // histogram built from them.
  request_duration_seconds = std::make_shared<p::HistogramVec>(2, timing);
  check(r.register_histogram_vec("zentu_request_duration_seconds", "End-to-end handler latency in seconds.",
                                 {"provider", "cache_status"}, request_duration_seconds));
  upstream_duration_seconds = std::make_shared<p::HistogramVec>(2, timing);
  check(r.register_histogram_vec("zentu_upstream_duration_seconds", "Upstream round-trip latency on cache miss paths.",
                                 {"provider", "status_class"}, upstream_duration_seconds));
  // Measures bytes, so it takes the size buckets instead of the timing ones.
  request_body_bytes = std::make_shared<p::HistogramVec>(1, size_buckets());
  check(r.register_histogram_vec("zentu_request_body_bytes", "Incoming JSON request body size in bytes.", {"provider"},
                                 request_body_bytes));
  errors_total = std::make_shared<p::CounterVec>(2);
  check(r.register_counter_vec("zentu_errors_total", "Proxy errors grouped by class.", {"provider", "error_class"},
                               errors_total));
  cache_hits_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_cache_hits_total", "Semantic cache hits.", {"provider"}, cache_hits_total));
  cache_misses_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_cache_misses_total", "Semantic cache misses.", {"provider"}, cache_misses_total));
  cache_stores_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_cache_stores_total", "New cache entries written after complete streams.",
                               {"provider"}, cache_stores_total));
  cache_replay_bytes_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_cache_replay_bytes_total", "Bytes served from cache on hit replays.",
                               {"provider"}, cache_replay_bytes_total));
  // A plain collector counts as one series, so it appears in a scrape from the start with value 0.
  // A labelled family stays absent until its first label combination is used.
  cache_entries = std::make_shared<p::Gauge>();
  check(r.register_gauge("zentu_cache_entries", "Approximate number of live cache entries.", cache_entries));
  cache_evictions_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_cache_evictions_total", "Cache entry evictions.", {"reason"},
                               cache_evictions_total));
  compressor_blocks_stripped_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_compressor_blocks_stripped_total", "Context blocks removed as duplicates.",
                           compressor_blocks_stripped_total));
  compressor_bytes_saved_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_compressor_bytes_saved_total", "Estimated bytes not sent upstream after compression.",
                           compressor_bytes_saved_total));
  compressor_scopes_active = std::make_shared<p::Gauge>();
  check(
      r.register_gauge("zentu_compressor_scopes_active", "Active compressor scope entries.", compressor_scopes_active));
  compressor_scope_evictions_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_compressor_scope_evictions_total", "Compressor scope evictions.", {"reason"},
                               compressor_scope_evictions_total));
  redactions_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_redactions_total", "Secrets redacted before upstream.", {"pattern"},
                               redactions_total));
  redaction_restores_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_redaction_restores_total", "Placeholder restores in streaming responses.",
                           redaction_restores_total));
  scope_mode_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_scope_mode_total", "Request scope resolution mode.", {"mode"}, scope_mode_total));
  trusted_peer_rejections_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_trusted_peer_rejections_total", "Gateway scope headers ignored from untrusted peers.",
                           trusted_peer_rejections_total));
  // The configuration is carried by the labels; set_cache_key_strategy sets the value to 1.
  cache_key_strategy = std::make_shared<p::GaugeVec>(2);
  check(r.register_gauge_vec("zentu_cache_key_strategy", "Active cache key strategy configuration.",
                             {"strategy", "window_size"}, cache_key_strategy));
  process_threads = std::make_shared<p::Gauge>();
  check(r.register_gauge("zentu_process_threads", "Current process thread count.", process_threads));
  process_resident_memory_bytes = std::make_shared<p::Gauge>();
  check(r.register_gauge("zentu_process_resident_memory_bytes", "Process resident memory size in bytes.",
                         process_resident_memory_bytes));
  injections_detected_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_injections_detected_total",
                           "Total MCP prompt injection patterns detected (warn or block).", injections_detected_total));
  injections_blocked_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_injections_blocked_total", "Total MCP prompt injections blocked (HTTP reject).",
                           injections_blocked_total));
  agent_loops_stopped_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_agent_loops_stopped_total", "Total infinite agent tool loops stopped.",
                           agent_loops_stopped_total));
  budget_hits_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_budget_hits_total",
                           "Total times the session token budget was exceeded (warn or block).", budget_hits_total));
  schema_unavailable_total = std::make_shared<p::CounterVec>(1);
  check(r.register_counter_vec("zentu_schema_unavailable_total",
                               "Schema validation unavailable by cause (queue_full|deadline|worker_panic|pool_init).",
                               {"cause"}, schema_unavailable_total));
  schema_queue_saturated_total = std::make_shared<p::Counter>();
  check(r.register_counter("zentu_schema_queue_saturated_total",
                           "Schema validation worker queue rejected a job (bounded capacity full).",
                           schema_queue_saturated_total));
  schema_validation_duration_seconds = std::make_shared<p::HistogramVec>(1, timing);
  check(r.register_histogram_vec("zentu_schema_validation_duration_seconds",
                                 "AdmittedSchema::validate_value wall time (successful pool round-trips).", {"result"},
                                 schema_validation_duration_seconds));
  schema_compile_duration_seconds = std::make_shared<p::HistogramVec>(1, timing);
  check(r.register_histogram_vec("zentu_schema_compile_duration_seconds",
                                 "Schema compile wall time (successful pool round-trips).", {"result"},
                                 schema_compile_duration_seconds));
  // Recording a request and taking a snapshot both lock this state's mutex, so it must exist
  // before either is called.
  dashboard = std::make_shared<DashboardState>();
}

void MetricsRegistry::record_request(std::string_view provider, std::string_view model, std::string_view route,
                                     bool stream, std::string_view cache_status, util::Duration duration) const {
  // No time is passed, so the implementation reads the clock itself while it holds the dashboard
  // mutex.
  record_request_impl(provider, model, route, stream, cache_status, duration, std::nullopt);
}

void MetricsRegistry::record_request_at(std::string_view provider, std::string_view model, std::string_view route,
                                        bool stream, std::string_view cache_status, util::Duration duration,
                                        SystemTime now) const {
  // The caller's time is used for the window, the trimming and the row text. A time older than the
  // newest window entry is still counted, in that newest second.
  record_request_impl(provider, model, route, stream, cache_status, duration, now);
}

void MetricsRegistry::record_request_impl(std::string_view provider, std::string_view model, std::string_view route,
                                          bool stream, std::string_view cache_status, util::Duration duration,
                                          std::optional<SystemTime> given_now) const {
  // The collectors are updated before the dashboard mutex is taken, so a snapshot running at the
  // same time may include this request in its totals but not yet in its rows.
  requests_total->with_label_values({provider, route, stream ? "true" : "false"}).inc();
  request_duration_seconds->with_label_values({provider, cache_status}).observe(seconds_of(duration));

  // The strings are copied before locking to keep the critical section short; the first field, the
  // time text, is filled in once now is known.
  RecentRequest row{{}, std::string(provider), std::string(model), std::string(route), std::string(cache_status)};
  std::lock_guard lock(dashboard->mu);
  // Reading the clock under the lock makes threads add their outcomes in the order of their
  // readings. Read outside it, a delayed thread could arrive with an older second than the newest
  // entry.
  const SystemTime now = given_now ? *given_now : std::chrono::system_clock::now();
  row.at = dashboard_time_text(now);
  // An exact and a semantic hit both count as hits. A status other than "hit", "semantic" or
  // "miss" leaves the window alone, so it does not affect the hit rate, yet the request still gets
  // a row and counts in the total.
  if (cache_status == "hit" || cache_status == "semantic") add_outcome(dashboard->window, now, true);
  else if (cache_status == "miss") add_outcome(dashboard->window, now, false);
  // Trimming on each record bounds the window even if no snapshot is ever taken: with a steady
  // clock it holds at most 301 one-second entries.
  trim_window(dashboard->window, now);
  dashboard->recent.push_front(std::move(row));
  while (dashboard->recent.size() > kRecentMax) dashboard->recent.pop_back();
}

void MetricsRegistry::record_upstream(std::string_view provider, std::uint16_t status, util::Duration elapsed) const {
  upstream_duration_seconds->with_label_values({provider, status_class(status)}).observe(seconds_of(elapsed));
}

// Each distinct pair of values creates a series that lives as long as the family, so error_class
// should come from a small fixed set and not from free message text.
void MetricsRegistry::record_error(std::string_view provider, std::string_view error_class) const {
  errors_total->with_label_values({provider, error_class}).inc();
}

// Updates only the lifetime counters. The five-minute hit count and the recent rows come from
// record_request and are not touched here.
void MetricsRegistry::record_cache_hit(std::string_view provider, std::uint64_t replay_bytes) const {
  cache_hits_total->with_label_values({provider}).inc();
  // Skipping zero avoids creating a replay-bytes series for a provider that has replayed nothing.
  if (replay_bytes != 0) {
    cache_replay_bytes_total->with_label_values({provider}).inc_by(static_cast<double>(replay_bytes));
  }
}

void MetricsRegistry::set_cache_key_strategy(std::string_view strategy, std::uint64_t window_size) {
  // The label list holds views, so this string must outlive the call below; the family makes its
  // own copy when it creates the series.
  const std::string size = std::to_string(window_size);
  cache_key_strategy->with_label_values({strategy, size}).set(1.0);
}

// A NaN, infinite or negative price is ignored and the previous one stays in force, which keeps
// the savings estimate finite for finite byte totals.
void MetricsRegistry::set_usd_per_token(double configured) {
  if (std::isfinite(configured) && configured >= 0) usd_per_token = configured;
}

std::string MetricsRegistry::gather_to_string() const {
  // The process gauges are refreshed here, before the gather, so each scrape shows values read for
  // that scrape. Between scrapes they hold the last reading.
  const auto stats = detail::read_process_stats();
  process_threads->set(stats.threads);
  process_resident_memory_bytes->set(stats.resident_bytes);
  std::string out;
  out.reserve(16384);
  prometheus::encode_text(registry->gather(), out);
  // Label values are taken as given; a scrape must still be UTF-8.
  if (!util::unicode::is_valid_utf8(out)) return {};
  return out;
}

// A single clock reading serves both the window cutoff and the updated_at text.
DashboardSnapshot MetricsRegistry::snapshot() const { return snapshot_at(std::chrono::system_clock::now()); }

DashboardSnapshot MetricsRegistry::snapshot_at(SystemTime now) const {
  DashboardSnapshot s;
  {
    // Held only for the window sums and the copy of the rows, so recording threads do not wait for
    // the registry gather below.
    std::lock_guard lock(dashboard->mu);
    // Trims the shared window, not a copy, although the method is const. Seconds dropped for a
    // late now are gone for a later call that passes an earlier one.
    trim_window(dashboard->window, now);
    for (const auto& sec : dashboard->window) {
      s.cache_hits_5m += sec.hits;
      s.cache_misses_5m += sec.misses;
    }
    // Rows are pushed at the front when recorded, so the copy runs from newest to oldest.
    s.recent_requests.assign(dashboard->recent.begin(), dashboard->recent.end());
  }
  struct Total {
    std::string_view name;
    double* out;
  };
  // Ties registered family names to snapshot fields by text. A name changed in the constructor
  // must be changed here too, or its field silently keeps its initial value, just as it does while
  // a labelled family has no series yet.
  const Total totals[] = {
      {"zentu_compressor_bytes_saved_total", &s.compressor_bytes_saved_total},
      {"zentu_cache_replay_bytes_total", &s.cache_replay_bytes_total},
      {"zentu_compressor_blocks_stripped_total", &s.compressor_blocks_stripped_total},
      {"zentu_compressor_scopes_active", &s.compressor_scopes_active},
      {"zentu_redactions_total", &s.redactions_total},
      {"zentu_cache_entries", &s.cache_entries},
      {"zentu_requests_total", &s.requests_total},
      {"zentu_injections_detected_total", &s.injections_detected_total},
      {"zentu_injections_blocked_total", &s.injections_blocked_total},
      {"zentu_agent_loops_stopped_total", &s.agent_loops_stopped_total},
      {"zentu_budget_hits_total", &s.budget_hits_total},
  };
  for (const auto& mf : registry->gather()) {
    // A histogram's samples mix cumulative buckets, a sum and a count, so adding them together
    // would mean nothing.
    if (mf.type == prometheus::MetricType::Histogram) continue;
    for (const auto& t : totals) {
      if (t.name != mf.name) continue;
      double sum = 0;
      // Adds up the series over all label values: two providers with 3 and 4 requests give a
      // requests_total of 7. A plain counter or gauge has one sample, so its sum is its value.
      for (const auto& sample : mf.samples) sum += sample.value;
      *t.out = sum;
    }
  }
  const std::uint64_t seen = s.cache_hits_5m + s.cache_misses_5m;
  // With no outcomes in the window the rate is 0 rather than a division by zero; 3 hits and 1 miss
  // give 0.75.
  s.cache_hit_rate_5m = seen == 0 ? 0.0 : static_cast<double>(s.cache_hits_5m) / static_cast<double>(seen);
  // Bytes saved by compression and bytes replayed from cache are added and scaled by 0.25 before
  // the token price applies. With 6000 and 2000 bytes at 0.00001 per token, 8000 * 0.25 = 2000 and
  // the estimate is 0.02. Both inputs are lifetime totals, unlike the five-minute hit rate.
  s.estimated_dollars_saved = usd_per_token * ((s.compressor_bytes_saved_total + s.cache_replay_bytes_total) * 0.25);
  s.updated_at = dashboard_time_text(now);
  return s;
}

namespace detail {

// Reads the thread count and resident memory from procfs on Linux. On other platforms, or when the
// file cannot be opened, the loop never runs and the fields keep their defaults.
ProcessStats read_process_stats() {
  ProcessStats st;
#ifdef __linux__
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long v = 0;
    // sscanf returns 1 only when the line starts with the literal key and a number follows; the
    // space in the format matches any run of blanks or tabs. The kernel gives VmRSS in kB, so
    // "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152 bytes.
    if (std::sscanf(line.c_str(), "Threads: %llu", &v) == 1) st.threads = static_cast<double>(v);
    else if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &v) == 1) st.resident_bytes = static_cast<double>(v) * 1024.0;
  }
#endif
  return st;
}

}  // namespace detail

}  // namespace zentu::metrics
