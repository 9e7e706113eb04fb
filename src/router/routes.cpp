#include "router/routes.hpp"

#include <arpa/inet.h>

#include "router/control_handlers.hpp"
#include "router/passthrough.hpp"
#include "router/handlers.hpp"
#include "router/problem.hpp"
#include "router/velmot_findings.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::router {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::router";

// Wraps a control-plane handler with the Host check: a page served from a
// foreign name (DNS rebinding) must not reach the local control API.
http::Handler host_guarded(std::shared_ptr<const AppState> state, http::Handler inner) {
  return [state = std::move(state), inner = std::move(inner)](http::Request req) -> http::Task<http::Response> {
    if (!state->allow_remote_control && !is_loopback_host(req.headers.get("host")))
      co_return handlers::problem_response(403, "Forbidden", "control API only answers requests for localhost");
    co_return co_await inner(std::move(req));
  };
}

}  // namespace

std::string mask_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out += userinfo.substr(0, colon);
  out += ":***";
  out += url.substr(auth_start + at);
  return out;
}

bool is_loopback_host(std::optional<std::string_view> host) {
  if (!host) return true;
  std::string_view h = util::unicode::trim(*host);
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return h.substr(1, close - 1) == "::1";
  }
  auto colon = h.rfind(':');
  std::string_view name = colon == std::string_view::npos ? h : h.substr(0, colon);
  if (util::unicode::ascii_lower(name) == "localhost") return true;
  unsigned char addr[4];
  std::string text(name);
  return inet_pton(AF_INET, text.c_str(), addr) == 1 && addr[0] == 127;
}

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

namespace handlers {

http::Task<http::Response> handle_health(std::shared_ptr<const AppState>, http::Request) {
  co_return http::Response::bytes(200, std::string(kHealthBody), "application/json");
}

}  // namespace handlers

http::Router create_router(std::shared_ptr<const AppState> state) {
  http::Router r;
  r.route("GET", "/healthz", [state](http::Request req) { return handlers::handle_health(state, std::move(req)); });
  r.route("POST", "/v1/chat/completions",
          [state](http::Request req) { return handlers::handle_chat_completions(state, std::move(req)); });
  r.route("POST", "/v1/messages",
          [state](http::Request req) { return handlers::handle_messages(state, std::move(req)); });
  // The relay reads up to its own limit and answers an oversized body itself.
  r.fallback([state](http::Request req) { return handlers::handle_passthrough(state, std::move(req)); },
             http::BodyLimit{handlers::kPassthroughBodyLimit, false});
  return r;
}

http::Router create_telemetry_router(std::shared_ptr<const AppState> state) {
  http::Router r;
  using Fn = http::Task<http::Response> (*)(handlers::StatePtr, http::Request);
  auto add = [&](std::string_view method, std::string path, Fn fn) {
    r.route(method, std::move(path),
            host_guarded(state, [state, fn](http::Request req) { return fn(state, std::move(req)); }));
  };
  add("GET", "/metrics", handlers::handle_metrics);
  add("GET", "/dashboard", handlers::handle_dashboard_page);
  add("GET", "/api/dashboard", handlers::handle_dashboard_api);
  add("GET", "/api/flight-recorder", handlers::handle_flight_recorder);
  add("GET", "/api/flight-recorder/export", handlers::handle_flight_recorder_export);
  add("GET", "/api/flight-recorder/verify", handlers::handle_flight_recorder_verify);
  add("GET", "/api/kill-switch", handlers::handle_get_kill_switch);
  add("POST", "/api/kill-switch", handlers::handle_set_kill_switch);
  add("POST", "/api/mcp-event", handlers::handle_mcp_event);
  add("POST", "/api/schema-telemetry", handlers::handle_schema_telemetry);
  add("POST", "/api/velmot/findings", handlers::handle_velmot_findings);
  add("GET", "/api/session-labels", handlers::handle_session_labels);
  add("GET", "/api/session-graph", handlers::handle_session_graph);
  add("GET", "/api/posture", handlers::handle_posture);
  add("GET", "/api/runtime-posture", handlers::handle_runtime_posture);
  add("GET", "/api/approvals", handlers::handle_approval_check);
  add("POST", "/api/approvals", handlers::handle_approval_grant);
  add("GET", "/api/approvals/check", handlers::handle_approval_check);
  add("GET", "/api/approvals/pending", handlers::handle_approvals_pending);
  add("GET", "/favicon.ico", handlers::handle_icon);
  add("GET", "/dashboard/icon.png", handlers::handle_icon);
  // The dashboard's "Health" link is relative to the page, so the control
  // listener answers the liveness check too.
  add("GET", "/healthz", [](handlers::StatePtr s, http::Request req) { return handlers::handle_health(s, std::move(req)); });
  // Unknown control paths: 404 with an empty body (after the Host check).
  r.fallback(host_guarded(state, [](http::Request) -> http::Task<http::Response> {
    co_return http::Response::empty(404);
  }));
  return r;
}

}  // namespace zentu::router
