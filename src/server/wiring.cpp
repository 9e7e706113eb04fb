/*
 * Opens the cache store and wires the shared components into the records that the two routers work
 * from. open_store picks Redis or the local database; build_wiring then creates the components
 * once and hands them out, with the forwarder and the request settings going to the road state and
 * the recorder, token and approvals to the control state. Both sides share the metrics, the
 * blocking pool and the correlation state, so an event from one is visible to the other. Store
 * errors are returned to the caller, while failures inside build_wiring are replaced by fallbacks.
 */
#include "server/wiring.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>

#include "budget/budget.hpp"
#include "cache/tool.hpp"
#include "cache/vector.hpp"
#include "compressor/state_tracker.hpp"
#include "control/approvals.hpp"
#include "control/auth.hpp"
#include "control/state.hpp"
#include "flight_recorder/recorder.hpp"
#include "graph/session_graph.hpp"
#include "http/runtime.hpp"
#include "model_road/scope.hpp"
#include "model_road/state.hpp"
#include "plugins/wasm.hpp"
#include "proxy/forward.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::server {

namespace {
// The events of the start-up wiring keep the target they have always had.
constexpr std::string_view kTarget = "zentu_proxy::router";

// Keeps "not configured" apart from "configured": an absent address stays absent and does not turn
// into an empty string.
std::optional<std::string> trimmed_url(const std::optional<std::string>& url) {
  return url ? std::optional(trim_trailing_slashes(*url)) : std::nullopt;
}

}  // namespace

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Reads the environment on each call. The answer is false unless the trimmed, lower-cased value is
// one of the three words, so " Yes " allows and "enabled" does not.
bool env_flag_allows(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string t = util::unicode::ascii_lower(util::unicode::trim(v));
  return t == "1" || t == "true" || t == "yes";
}

std::string mask_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t auth_start = scheme_end + 3;
  // The authority ends at the first of these characters, so an "@" in the path or query is not
  // mistaken for the end of the user part.
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // The last "@" is the separator, so one inside the password is masked with it: "u:a@b@h" becomes
  // "u:***@h" after the scheme.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  // The first colon ends the user name, so further colons belong to the password. An empty name
  // works too: ":pw@host" becomes ":***@host".
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out += userinfo.substr(0, colon);
  out += ":***";
  // `at` counts from the start of the authority, so it is shifted by auth_start; the copied rest
  // begins with the "@" itself.
  out += url.substr(auth_start + at);
  return out;
}

// A configured Redis address decides the kind of store. If that store cannot be created the error
// is returned, with no switch to the local database. The database path and the compression setting
// apply to the local store alone.
util::Result<cache::store::Store, cache::store::StoreError> open_store(const config::Config& config) {
  if (config.redis_url) {
    ZLOG_INFO(kTarget, "Initializing Redis cache store at " + mask_url_password(*config.redis_url));
    auto redis = cache::redis_store::RedisStore::create(*config.redis_url, config.cache_ttl);
    if (!redis) return util::unexpected(redis.error());
    return cache::store::Store(std::move(*redis));
  }
  auto local = cache::store::LocalStore::open(config.cache_db, config.cache_ttl, config.enable_compression);
  if (!local) return util::unexpected(local.error());
  return cache::store::Store(std::move(*local));
}

// The store, client and metrics come in by value. Copies go to the earlier users and the locals
// are moved into their last one, so adding a use below such a move would read an emptied object.
Wiring build_wiring(const config::Config& c, cache::store::Store store, http::Client client,
                    metrics::MetricsRegistry metrics) {
  // The order of the steps fixes the order of the start-up log events.
  std::vector<model_road::scope::IpNetwork> cidrs;
  // A list that does not parse is dropped as a whole, and start-up continues with no trusted
  // networks.
  if (auto parsed = model_road::scope::parse_trusted_cidrs(c.trusted_proxy_cidrs)) {
    cidrs = std::move(*parsed);
  } else {
    ZLOG_ERROR(kTarget, "invalid ZENTU_TRUSTED_PROXY_CIDRS; failing safe with empty trusted-proxy whitelist",
               {"error", parsed.error()}, {"value", c.trusted_proxy_cidrs});
  }

  auto compressor = std::make_shared<compressor::StateTracker>(c.compressor_max_scopes, c.compressor_scope_ttl);

  std::shared_ptr<const re2::RE2> pattern;
  if (c.local_model_pattern) {
    auto re = std::make_shared<re2::RE2>(*c.local_model_pattern, re2::RE2::Quiet);
    // A null pattern means either none configured or one that RE2 refused; no error is logged for
    // the second case.
    if (re->ok()) pattern = std::move(re);
  }

  auto semantic_encoder = std::make_shared<const cache::vector::SemanticEncoder>(
      cache::vector::SemanticEncoder::create(c.enable_vector_cache));
  auto vector_index = std::make_shared<cache::vector::VectorIndex>(cache::vector::VectorIndex::kMaxNamespaces);

  std::shared_ptr<flight_recorder::FlightRecorder> recorder;
  // A blank directory rules out both files kept there, the recorder database and the control
  // token.
  bool state_dir_blank = util::unicode::is_blank(c.state_dir);
  if (!state_dir_blank) {
    std::string path = flight_recorder::governance_db_path(c.state_dir);
    auto opened = flight_recorder::FlightRecorder::open(path, c.enable_flight_recorder, c.flight_recorder_capacity,
                                                        c.flight_recorder_max_age_secs);
    if (opened) {
      recorder = std::move(*opened);
      ZLOG_INFO(kTarget, "flight recorder: persistent store open", {"path", path});
    } else {
      ZLOG_ERROR(kTarget, "flight recorder: persistent store failed; using in-memory", {"error", opened.error()});
    }
  }
  // Reached with null after a blank directory or a failed open. The in-memory recorder is given
  // room for at least one event, so a configured capacity of 0 becomes 1; the persistent one above
  // gets the value unchanged.
  if (!recorder)
    recorder = flight_recorder::FlightRecorder::in_memory(c.enable_flight_recorder,
                                                          std::max<std::uint64_t>(c.flight_recorder_capacity, 1));

  std::string token;
  // The sources are tried in order: a token from the configuration, then the file in the state
  // directory, then a generated one. A configured token of blanks is passed over as if it were
  // unset.
  if (c.control_token && !util::unicode::is_blank(*c.control_token)) {
    token = std::string(util::unicode::trim(*c.control_token));
  } else if (!state_dir_blank) {
    auto loaded = control::auth::load_or_create_control_token(c.state_dir);
    if (loaded) {
      token = std::move(*loaded);
      ZLOG_INFO(kTarget, "control token loaded (required on mutating /api endpoints)",
                {"path", (std::filesystem::path(c.state_dir) / "control.token").string()});
    } else {
      ZLOG_ERROR(kTarget, "control token file unavailable; generating ephemeral token", {"error", loaded.error()});
      // Keeps the control plane from running with an empty token when the file cannot be used.
      token = control::auth::generate_token();
    }
  } else {
    token = control::auth::generate_token();
  }

  auto budget = std::make_shared<budget::BudgetTracker>(c.session_token_budget, c.budget_block,
                                                        budget::BudgetTracker::kDefaultIdleWindow);
  auto loaded_plugins = plugins::wasm::PluginManager::from_config(c);
  if (loaded_plugins.error) {
    ZLOG_ERROR(kTarget, "Failed to initialize WASM plugins: " + *loaded_plugins.error);
    // The second event is logged just when the manager is still active despite the error, since
    // that is the case in which requests are refused.
    if (loaded_plugins.manager.active())
      ZLOG_ERROR(kTarget,
                 "WASM plugins are fail-closed: model requests are refused until the plugin configuration is fixed");
  }
  auto plugins = std::make_shared<const plugins::wasm::PluginManager>(std::move(loaded_plugins.manager));
  // The array is positional: read, status and search lifetimes from the configuration, then a
  // fixed 60 seconds.
  auto tool_cache = std::make_shared<cache::tool::ToolCache>(
      c.enable_tool_cache, std::array<util::Duration, 4>{util::Duration::from_secs(c.tool_cache_read_ttl_secs),
                                                         util::Duration::from_secs(c.tool_cache_status_ttl_secs),
                                                         util::Duration::from_secs(c.tool_cache_search_ttl_secs),
                                                         util::Duration::from_secs(60)});
  auto session_graph = std::make_shared<graph::SessionGraph>();
  // Built before both records because each needs it: governance takes it for the road state, and
  // the control state receives the object itself.
  auto correlation = governance::CorrelationState::create(c, session_graph, recorder, metrics);

  // Plugin calls and Redis round trips wait rather than compute: a pool of
  // several threads per core keeps a slow plugin or an unreachable Redis
  // from holding up the embeddings and cache deletes queued behind them.
  auto pool = std::make_shared<http::BlockingPool>(std::max<std::size_t>(16, 4 * http::usable_cores()));
  // Answers are written to the cache in the background, off the request path.
  store.enable_write_behind();
  // Expired entries met by a read are deleted on the pool, not on a thread
  // of their own. The pool is held weakly: the database must not keep it
  // alive (its last owner could then be one of its own threads).
  if (const auto* local = store.local()) {
    // Once the pool has been destroyed the weak pointer yields null and the deletion runs on the
    // caller's thread instead of being lost.
    local->set_background_runner([weak = std::weak_ptr<http::BlockingPool>(pool)](std::function<void()> w) {
      if (auto p = weak.lock()) p->post(std::move(w));
      else w();
    });
  }

  Wiring w;
  // Comes after the store has its write-behind and runner, so the copies taken from here on are
  // made from a store that is fully set up. The pattern, client and addresses are used here alone;
  // store, metrics and pool are copied because the road state needs them as well.
  w.forwarder = std::make_shared<proxy::forward::Forwarder>(proxy::forward::Forwarder{
      .upstream =
          proxy::Upstream{
              .http_client = std::move(client),
              .upstream_url = trim_trailing_slashes(c.upstream_url),
              .fallback_url = trimmed_url(c.fallback_url),
              .fallback_model = c.fallback_model,
              .local_model_pattern = std::move(pattern),
              .local_upstream_url = trimmed_url(c.local_upstream_url),
              .moe_default_model = c.moe_default_model,
              .cheap_model = c.cheap_model,
              .cheap_model_url = trimmed_url(c.cheap_model_url),
              .bridge_token = c.bridge_token,
              .upstream_api_key = c.upstream_api_key,
          },
      .store = store,
      .metrics = metrics,
      .blocking_pool = pool,
  });

  // Holds the same forwarder that the result exposes. Governance is created from `correlation`
  // within this initializer, so the whole block must stay ahead of the move of `correlation`
  // below.
  w.road = std::make_shared<model_road::RoadState>(model_road::RoadState{
      .forwarder = w.forwarder,
      .store = store,
      .metrics = metrics,
      .blocking_pool = pool,
      .trusted_proxy_cidrs = std::move(cidrs),
      .trust_upstream_gateway = c.trust_upstream_gateway,
      .plugins = std::move(plugins),
      .compressor = std::move(compressor),
      .budget = std::move(budget),
      .tool_cache = std::move(tool_cache),
      .semantic_encoder = std::move(semantic_encoder),
      .vector_index = std::move(vector_index),
      .governance = governance::GovernanceState::create(c, correlation),
      .cache_hit_delay = c.cache_hit_delay,
      .cache_window_size = c.cache_window_size,
      .max_thinking_tokens = c.max_thinking_tokens,
      .tool_loop_threshold = c.tool_loop_threshold,
      .circuit_breaker_threshold = c.circuit_breaker_threshold,
      .enable_cache = c.enable_cache,
      .enable_redaction = c.enable_redaction,
      .enable_compression = c.enable_compression,
      .enable_shrink = c.enable_shrink,
      .enable_injection_scan = c.enable_injection_scan,
      .injection_block = c.injection_block,
      .reasoning_block = c.reasoning_block,
      .cache_key_strategy = c.cache_key_strategy,
      .enforcement_mode = c.enforcement_mode,
  });

  // The last user of the recorder, metrics, session graph, correlation and pool, so it takes the
  // locals by move; it has to stay the final step. It is built whether or not metrics are enabled:
  // Server::create decides if a router is made from it.
  w.control = std::make_shared<control::ControlState>(control::ControlState{
      .flight_recorder = std::move(recorder),
      .metrics = std::move(metrics),
      .session_graph = std::move(session_graph),
      .approvals = std::make_shared<control::approvals::ApprovalStore>(),
      .correlation = std::move(correlation),
      .control_token = std::make_shared<const std::string>(std::move(token)),
      .state_dir = std::make_shared<const std::string>(c.state_dir),
      .enforcement_mode = c.enforcement_mode,
      .allow_remote_control = env_flag_allows("ZENTU_ALLOW_REMOTE_CONTROL"),
      .blocking_pool = std::move(pool),
      .session_token_budget = c.session_token_budget,
      .budget_block = c.budget_block,
      .enable_injection_scan = c.enable_injection_scan,
      .injection_block = c.injection_block,
      .tool_loop_threshold = c.tool_loop_threshold,
  });
  return w;
}

}  // namespace zentu::server
