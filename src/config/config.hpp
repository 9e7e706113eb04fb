#pragma once
// Every server setting, read once from the ZENTU_ environment variables over
// built-in defaults. Loading never fails: a value that is unset, not valid
// UTF-8 or not acceptable for its kind leaves the default in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cache_key_strategy.hpp"
#include "types/mode.hpp"
#include "util/duration.hpp"

namespace zentu::config {

using util::Duration;

struct Config {
  CacheKeyStrategy cache_key_strategy = CacheKeyStrategy::WindowN;
  bool enable_redaction = true;
  bool enable_compression = true;
  std::optional<std::string> fallback_url;
  zentu_types::mode::EnforcementMode enforcement_mode = zentu_types::mode::EnforcementMode::Enforce;
  bool enforce = true;
  std::string listen_addr = "127.0.0.1:8080";
  std::string upstream_url = "http://127.0.0.1:9000";
  std::optional<std::string> fallback_model;
  std::string cache_db = "./zentu-cache.db";
  Duration cache_ttl = Duration::from_secs(86400);
  Duration eviction_interval = Duration::from_secs(600);
  Duration cache_hit_delay = Duration::from_millis(2);
  bool enable_cache = true;
  bool enable_shrink = true;
  bool enable_vector_cache = false;
  bool trust_upstream_gateway = false;
  std::string trusted_proxy_cidrs;
  std::uint64_t compressor_max_scopes = 10000;
  Duration compressor_scope_ttl = Duration::from_secs(3600);
  std::uint64_t cache_window_size = 4;
  std::string metrics_addr = "127.0.0.1:9090";
  bool enable_metrics = true;
  std::optional<std::string> local_model_pattern;
  std::optional<std::string> local_upstream_url;
  std::string moe_default_model = "llama3";
  std::optional<std::string> cheap_model;
  std::optional<std::string> cheap_model_url;
  std::uint32_t tool_loop_threshold = 3;
  std::uint32_t circuit_breaker_threshold = 4;
  std::uint64_t circuit_breaker_window_secs = 60;
  std::uint32_t max_requests_per_minute = 0;
  std::uint32_t max_tool_rounds = 0;
  bool enable_flight_recorder = true;
  std::uint64_t flight_recorder_capacity = 200;
  std::uint64_t flight_recorder_max_age_secs = 604800;
  std::string state_dir;
  std::optional<std::string> control_token;
  bool chain_auto_kill = true;
  bool enable_injection_scan = true;
  bool injection_block = false;
  std::uint64_t session_token_budget = 0;
  bool budget_block = false;
  std::uint64_t max_thinking_tokens = 0;
  bool reasoning_block = false;
  bool enable_tool_cache = false;
  std::uint64_t tool_cache_read_ttl_secs = 30;
  std::uint64_t tool_cache_status_ttl_secs = 300;
  std::uint64_t tool_cache_search_ttl_secs = 3600;
  double dashboard_usd_per_token = 0.000015;
  std::vector<std::string> wasm_plugins;
  std::uint64_t wasm_timeout_ms = 500;
  bool wasm_fail_closed = true;
  bool wasm_allow_credential_headers = false;
  std::optional<std::string> otel_endpoint;
  std::optional<std::string> redis_url;
  std::optional<std::string> bridge_token;
  std::optional<std::string> upstream_api_key;

  // Every default; `state_dir` is left empty.
  static Config defaults() { return Config{}; }
  // Defaults overlaid with the environment; never fails.
  static Config load();
};

// "$HOME/.zentu" when HOME is set and not blank, else "./.zentu".
std::string default_state_dir();

// Readers, one per kind of value. Each returns the default for a value that
// is unset, not UTF-8 or not acceptable.
std::optional<std::string> env_text(std::string_view name);
bool env_bool(std::string_view name, bool def);
std::uint64_t env_u64(std::string_view name, std::uint64_t def);
std::uint64_t env_u64_nonzero(std::string_view name, std::uint64_t def);
// A 32-bit setting whose value does not fit keeps its default.
std::uint32_t env_u32(std::string_view name, std::uint32_t def);
Duration parse_env_duration(std::string_view name, Duration def);

// Plain text rules behind the readers.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// One component: a run of digits and its unit ("h", "m", "s", "ms", "us",
// "µs", "ns"); none when the unit is unknown or the value overflows.
std::optional<Duration> parse_duration(std::string_view digits, std::string_view unit);
// A sequence of components such as "1h30m"; none when invalid or zero. A
// bare number is the caller's (seconds, or milliseconds for _MS names).
std::optional<Duration> parse_duration_components(std::string_view text);
std::optional<double> parse_price(std::string_view text);

}  // namespace zentu::config
