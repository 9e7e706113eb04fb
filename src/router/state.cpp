/*
 * Builds the AppState record from the configuration and from a cache store, an HTTP client and a
 * metrics registry that are handed in ready-made. AppState::create makes the components as locals,
 * passes the recorder, session graph and metrics to the parts that share them, and then moves the
 * locals into the record. A bad setting or an unusable file does not stop it: the step concerned
 * goes on with an empty, in-memory or generated substitute. The blocking pool is attached last,
 * and the local store's clean-up work is then pointed at it.
 */
#include "router/state.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "router/control_auth.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::router {

namespace {
constexpr std::string_view kTarget = "zentu_proxy::router";
}  // namespace

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The view still points into the caller's text, so the result is copied out and may outlive it.
  return std::string(url);
}

// An unset variable counts as a refusal, and so does a value outside the three accepted words,
// such as "on" or "0".
bool env_flag_allows(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string t = util::unicode::ascii_lower(util::unicode::trim(v));
  return t == "1" || t == "true" || t == "yes";
}

AppState AppState::create(const config::Config& c, cache::store::Store store, http::Client client,
                          metrics::MetricsRegistry metrics) {
  std::vector<scope::IpNetwork> cidrs;
  // The list is taken whole or not at all: a parse error leaves `cidrs` empty, and start-up goes
  // on without any trusted proxy network.
  if (auto parsed = scope::parse_trusted_cidrs(c.trusted_proxy_cidrs)) {
    cidrs = std::move(*parsed);
  } else {
    ZLOG_ERROR(kTarget, "invalid ZENTU_TRUSTED_PROXY_CIDRS; failing safe with empty trusted-proxy whitelist",
               {"error", parsed.error()}, {"value", c.trusted_proxy_cidrs});
  }

  auto compressor = std::make_shared<compressor::StateTracker>(c.compressor_max_scopes, c.compressor_scope_ttl);

  std::shared_ptr<const re2::RE2> pattern;
  if (c.local_model_pattern) {
    // Quiet keeps RE2 from logging a bad pattern itself; the outcome is read from ok() instead.
    auto re = std::make_shared<re2::RE2>(*c.local_model_pattern, re2::RE2::Quiet);
    // A rejected pattern leaves the pointer null, the same state as no configured pattern, so code
    // that matches with it must test for null first.
    if (re->ok()) pattern = std::move(re);
  }

  auto semantic_encoder =
      std::make_shared<const cache::vector::SemanticEncoder>(cache::vector::SemanticEncoder::create(c.enable_vector_cache));
  auto vector_index = std::make_shared<cache::vector::VectorIndex>(cache::vector::VectorIndex::kMaxNamespaces);

  std::shared_ptr<flight_recorder::FlightRecorder> recorder;
  // Settles two choices below: whether the recorder tries a database file, and whether the control
  // token may come from a file.
  bool state_dir_blank = util::unicode::is_blank(c.state_dir);
  if (!state_dir_blank) {
    std::string path = flight_recorder::governance_db_path(c.state_dir);
    auto opened = flight_recorder::FlightRecorder::open(path, c.enable_flight_recorder, c.flight_recorder_capacity,
                                                        c.flight_recorder_max_age_secs);
    // On failure `recorder` stays null, so the single check after this block covers both a blank
    // state directory and a failed open.
    if (opened) {
      recorder = std::move(*opened);
      ZLOG_INFO(kTarget, "flight recorder: persistent store open", {"path", path});
    } else {
      ZLOG_ERROR(kTarget, "flight recorder: persistent store failed; using in-memory", {"error", opened.error()});
    }
  }
  if (!recorder)
    recorder = flight_recorder::FlightRecorder::in_memory(c.enable_flight_recorder,
                                                          std::max<std::uint64_t>(c.flight_recorder_capacity, 1));

  std::string token;
  // (The rate limiter and circuit counts are built with the governance state
  // below, from the same settings.)
  if (c.control_token && !util::unicode::is_blank(*c.control_token)) {
    // A configured token wins over the token file, which is then neither read nor created here.
    // Surrounding blanks are dropped, so " abc " is held as "abc".
    token = std::string(util::unicode::trim(*c.control_token));
  } else if (!state_dir_blank) {
    auto loaded = control_auth::load_or_create_control_token(c.state_dir);
    if (loaded) {
      token = std::move(*loaded);
      ZLOG_INFO(kTarget, "control token loaded (required on mutating /api endpoints)",
                {"path", (std::filesystem::path(c.state_dir) / "control.token").string()});
    } else {
      ZLOG_ERROR(kTarget, "control token file unavailable; generating ephemeral token", {"error", loaded.error()});
      // Nothing here writes this token to disk, so the next start cannot read it back and clients
      // holding it will need the new one.
      token = control_auth::generate_token();
    }
  } else {
    token = control_auth::generate_token();
  }

  auto budget = std::make_shared<budget::BudgetTracker>(c.session_token_budget, c.budget_block,
                                                        budget::BudgetTracker::kDefaultIdleWindow);
  auto loaded_plugins = plugins::wasm::PluginManager::from_config(c);
  // The result carries a manager and an optional error side by side; an error does not mean that
  // the manager is missing.
  if (loaded_plugins.error) {
    ZLOG_ERROR(kTarget, "Failed to initialize WASM plugins: " + *loaded_plugins.error);
    if (loaded_plugins.manager.active())
      ZLOG_ERROR(kTarget,
                 "WASM plugins are fail-closed: model requests are refused until the plugin configuration is fixed");
  }
  // The manager is kept after an error as well. Replacing it with an empty one would lose the
  // active state under which model requests are refused.
  auto plugins = std::make_shared<const plugins::wasm::PluginManager>(std::move(loaded_plugins.manager));
  // Recorder and metrics are passed while the locals still own them; this must stay above the
  // record below, which moves both away.
  auto governance = governance::GovernanceState::create(c, recorder, metrics);
  // Three of the four lifetimes come from the configuration, while the last is fixed at 60
  // seconds. Their order in the array matters, as they carry no names.
  auto tool_cache = std::make_shared<cache::tool::ToolCache>(
      c.enable_tool_cache,
      std::array<util::Duration, 4>{util::Duration::from_secs(c.tool_cache_read_ttl_secs),
                                    util::Duration::from_secs(c.tool_cache_status_ttl_secs),
                                    util::Duration::from_secs(c.tool_cache_search_ttl_secs),
                                    util::Duration::from_secs(60)});
  auto session_graph = std::make_shared<graph::SessionGraph>();
  // Gets the same graph and recorder objects that the record holds, so what correlation changes in
  // them is seen by the other users of the record.
  auto correlation = governance::CorrelationState::create(c, session_graph, recorder, metrics);

  // Answers are written to the cache in the background, off the request path.
  store.enable_write_behind();
  // Designated initializers must follow the declaration order in AppState, so a new field goes to
  // the same place in both. The locals are moved, the configuration values copied because `c` is
  // const. Two fields are not named here: the pool is null until it is set below, and the header
  // timeout keeps its default of 60 seconds.
  AppState s{
      .store = std::move(store),
      .http_client = std::move(client),
      .upstream_url = trim_trailing_slashes(c.upstream_url),
      .fallback_url = c.fallback_url ? std::optional(trim_trailing_slashes(*c.fallback_url)) : std::nullopt,
      .fallback_model = c.fallback_model,
      .trusted_proxy_cidrs = std::move(cidrs),
      .metrics = std::move(metrics),
      .local_model_pattern = std::move(pattern),
      .local_upstream_url =
          c.local_upstream_url ? std::optional(trim_trailing_slashes(*c.local_upstream_url)) : std::nullopt,
      .moe_default_model = c.moe_default_model,
      .cheap_model = c.cheap_model,
      .cheap_model_url = c.cheap_model_url ? std::optional(trim_trailing_slashes(*c.cheap_model_url)) : std::nullopt,
      .bridge_token = c.bridge_token,
      .upstream_api_key = c.upstream_api_key,
      .flight_recorder = std::move(recorder),
      .control_token = std::make_shared<const std::string>(std::move(token)),
      .state_dir = std::make_shared<const std::string>(c.state_dir),
      .compressor = std::move(compressor),
      .budget = std::move(budget),
      .plugins = std::move(plugins),
      .governance = std::move(governance),
      .session_graph = std::move(session_graph),
      .approvals = std::make_shared<approvals::ApprovalStore>(),
      .correlation = std::move(correlation),
      .semantic_encoder = std::move(semantic_encoder),
      .vector_index = std::move(vector_index),
      .tool_cache = std::move(tool_cache),
      .trust_upstream_gateway = c.trust_upstream_gateway,
      .cache_hit_delay = c.cache_hit_delay,
      .cache_window_size = c.cache_window_size,
      .max_thinking_tokens = c.max_thinking_tokens,
      .circuit_breaker_window_secs = c.circuit_breaker_window_secs,
      .tool_loop_threshold = c.tool_loop_threshold,
      .circuit_breaker_threshold = c.circuit_breaker_threshold,
      .max_tool_rounds = c.max_tool_rounds,
      .enable_cache = c.enable_cache,
      .enable_redaction = c.enable_redaction,
      .enable_compression = c.enable_compression,
      .enable_shrink = c.enable_shrink,
      .enable_injection_scan = c.enable_injection_scan,
      .injection_block = c.injection_block,
      .reasoning_block = c.reasoning_block,
      .chain_auto_kill = c.chain_auto_kill,
      .enforce = c.enforce,
      .cache_key_strategy = c.cache_key_strategy,
      .enforcement_mode = c.enforcement_mode,
      .allow_remote_control = env_flag_allows("ZENTU_ALLOW_REMOTE_CONTROL"),
  };
  // Plugin calls and Redis round trips wait rather than compute: a pool of
  // several threads per core keeps a slow plugin or an unreachable Redis
  // from holding up the embeddings and cache deletes queued behind them.
  s.blocking_pool = std::make_shared<http::BlockingPool>(std::max<std::size_t>(16, 4 * http::usable_cores()));
  // Expired entries met by a read are deleted on the pool, not on a thread
  // of their own. The pool is held weakly: the database must not keep it
  // alive (its last owner could then be one of its own threads).
  if (const auto* local = s.store.local()) {
    // If the pool is already gone, the work runs at once on the calling thread, so a deletion
    // asked for during shutdown is not dropped.
    local->set_background_runner([pool = std::weak_ptr<http::BlockingPool>(s.blocking_pool)](std::function<void()> w) {
      if (auto p = pool.lock()) p->post(std::move(w));
      else w();
    });
  }
  // The runner captured a weak pointer to the pool and not `s` itself, so it holds no reference to
  // this local when the record leaves the function.
  return s;
}

}  // namespace zentu::router
