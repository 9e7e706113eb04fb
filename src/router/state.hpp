#pragma once
// The one record every handler of both listeners works from. Built once at
// start-up and never modified: what changes while the server runs lives
// inside the shared components, each with its own locking.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "budget/budget.hpp"
#include "cache/semantic.hpp"
#include "compressor/state_tracker.hpp"
#include "cache/store.hpp"
#include "cache/tool.hpp"
#include "cache/vector.hpp"
#include "config/config.hpp"
#include "flight_recorder/recorder.hpp"
#include "http/client.hpp"
#include "http/runtime.hpp"
#include "metrics/registry.hpp"
#include "plugins/wasm.hpp"
#include "graph/session_graph.hpp"
#include "router/approvals.hpp"
#include "router/correlate.hpp"
#include "router/governance.hpp"
#include "router/scope.hpp"
#include "types/mode.hpp"
#include "util/duration.hpp"

namespace zentu::router {

struct AppState {
  cache::store::Store store;
  http::Client http_client;
  std::string upstream_url;
  std::optional<std::string> fallback_url;
  std::optional<std::string> fallback_model;
  std::vector<scope::IpNetwork> trusted_proxy_cidrs;
  metrics::MetricsRegistry metrics;
  std::shared_ptr<const re2::RE2> local_model_pattern;
  std::optional<std::string> local_upstream_url;
  std::string moe_default_model;
  std::optional<std::string> cheap_model;
  std::optional<std::string> cheap_model_url;
  std::optional<std::string> bridge_token;
  std::optional<std::string> upstream_api_key;
  std::shared_ptr<flight_recorder::FlightRecorder> flight_recorder;
  std::shared_ptr<const std::string> control_token;
  std::shared_ptr<const std::string> state_dir;
  std::shared_ptr<compressor::StateTracker> compressor;
  std::shared_ptr<budget::BudgetTracker> budget;
  std::shared_ptr<const plugins::wasm::PluginManager> plugins;
  // The kill switch, rate limiter and circuit counts, with the settings the
  // gates read.
  governance::GovernanceState governance;
  // Per-session labels, trails and chain state, fed by correlation.
  std::shared_ptr<graph::SessionGraph> session_graph;
  // Operator approvals of single tool calls and the calls waiting for one.
  std::shared_ptr<approvals::ApprovalStore> approvals;
  // What chain correlation of each recorded event reads and changes.
  governance::CorrelationState correlation;
  std::shared_ptr<const cache::vector::SemanticEncoder> semantic_encoder;
  std::shared_ptr<cache::vector::VectorIndex> vector_index;
  std::shared_ptr<cache::tool::ToolCache> tool_cache;

  // Plain settings copied from the configuration.
  bool trust_upstream_gateway = false;
  util::Duration cache_hit_delay;
  std::uint64_t cache_window_size = 4;
  std::uint64_t max_thinking_tokens = 0;
  std::uint64_t circuit_breaker_window_secs = 60;
  std::uint32_t tool_loop_threshold = 3;
  std::uint32_t circuit_breaker_threshold = 4;
  std::uint32_t max_tool_rounds = 0;
  bool enable_cache = true;
  bool enable_redaction = true;
  bool enable_compression = true;
  bool enable_shrink = true;
  bool enable_injection_scan = true;
  bool injection_block = false;
  bool reasoning_block = false;
  bool chain_auto_kill = true;
  bool enforce = true;
  cache::semantic::CacheKeyStrategy cache_key_strategy = cache::semantic::CacheKeyStrategy::WindowN;
  zentu_types::mode::EnforcementMode enforcement_mode;
  // ZENTU_ALLOW_REMOTE_CONTROL: the control plane answers any Host header.
  bool allow_remote_control = false;
  // Where blocking work of a request runs: plugin calls, Redis round trips,
  // embeddings, the local-verify cache write.
  std::shared_ptr<http::BlockingPool> blocking_pool;
  // How long one upstream attempt may take until its response headers.
  std::chrono::steady_clock::duration upstream_header_timeout = std::chrono::seconds(60);

  // Never fails: every failure inside has a logged fallback.
  static AppState create(const config::Config& config, cache::store::Store store, http::Client client,
                         metrics::MetricsRegistry metrics);
};

// The text without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

// "1", "true" or "yes" after trimming and lower-casing.
bool env_flag_allows(const char* name);

}  // namespace zentu::router
