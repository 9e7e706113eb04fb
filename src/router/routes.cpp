/*
 * Routes each request by method and path to a coroutine handler. Model calls on the data plane are
 * wrapped in a ModelCall and driven through the road for their route, and whatever matches no
 * route is relayed upstream. On the control plane each handler, the 404 fallback included, is
 * wrapped in a Host check that runs first. The handlers hold shared pointers to their state, so
 * the tables stay usable after the functions that built them return.
 */
#include "router/routes.hpp"

#include <arpa/inet.h>

#include "control/handlers.hpp"
#include "control/state.hpp"
#include "control/velmot_findings.hpp"
#include "model_road/call.hpp"
#include "model_road/road.hpp"
#include "model_road/state.hpp"
#include "problem/problem.hpp"
#include "proxy/forward.hpp"
#include "proxy/passthrough.hpp"
#include "util/unicode.hpp"

namespace zentu::router {

namespace {

// Wraps a control-plane handler with the Host check: a page served from a
// foreign name (DNS rebinding) must not reach the local control API.
http::Handler host_guarded(std::shared_ptr<const control::ControlState> state, http::Handler inner) {
  // The captures live in this closure, not in the coroutine frame, so the stored handler must
  // outlive every task it has started.
  return [state = std::move(state), inner = std::move(inner)](http::Request req) -> http::Task<http::Response> {
    // With allow_remote_control set, the Host header is not looked at. Otherwise a refused request
    // gets its 403 before inner is called.
    if (!state->allow_remote_control && !is_loopback_host(req.headers.get("host")))
      co_return problem::problem_response(403, "Forbidden", "control API only answers requests for localhost");
    co_return co_await inner(std::move(req));
  };
}

}  // namespace

// Cuts the port off and judges only the name that is left. An empty Host header, unlike a missing
// one, ends in false.
bool is_loopback_host(std::optional<std::string_view> host) {
  if (!host) return true;
  std::string_view h = util::unicode::trim(*host);
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:8080" leaves ":8080" and goes on, "[::1]x" is
    // refused.
    if (!rest.empty() && rest.front() != ':') return false;
    // This compares text, so a longer spelling such as "[0:0:0:0:0:0:0:1]" does not match.
    return h.substr(1, close - 1) == "::1";
  }
  // "localhost:9090" gives "localhost". An IPv6 address without brackets is cut at its last colon,
  // so "::1" becomes ":" and is refused.
  auto colon = h.rfind(':');
  std::string_view name = colon == std::string_view::npos ? h : h.substr(0, colon);
  if (util::unicode::ascii_lower(name) == "localhost") return true;
  unsigned char addr[4];
  std::string text(name);
  return inet_pton(AF_INET, text.c_str(), addr) == 1 && addr[0] == 127;
}

http::Task<http::Response> handle_health(http::Request) {
  co_return http::Response::bytes(200, std::string(kHealthBody), "application/json");
}

http::Task<http::Response> handle_chat_completions(std::shared_ptr<const model_road::RoadState> state,
                                                   http::Request req) {
  // The call lives in this coroutine's frame, so it lasts until drive has finished.
  model_road::ModelCall call(std::move(state), model_road::kChatRoute, std::move(req));
  co_return co_await model_road::drive(model_road::chat_road(), call);
}

http::Task<http::Response> handle_messages(std::shared_ptr<const model_road::RoadState> state, http::Request req) {
  model_road::ModelCall call(std::move(state), model_road::kMessagesRoute, std::move(req));
  co_return co_await model_road::drive(model_road::messages_road(), call);
}

http::Router create_router(std::shared_ptr<const model_road::RoadState> state) {
  http::Router r;
  r.route("GET", "/healthz", [](http::Request req) { return handle_health(std::move(req)); });
  // This lambda is no coroutine itself: it copies state into the handler's by-value parameter,
  // which keeps it alive for the whole request.
  r.route("POST", "/v1/chat/completions",
          [state](http::Request req) { return handle_chat_completions(state, std::move(req)); });
  r.route("POST", "/v1/messages", [state](http::Request req) { return handle_messages(state, std::move(req)); });
  // The relay reads up to its own limit and answers an oversized body itself.
  std::shared_ptr<const proxy::Upstream> upstream(state->forwarder, &state->forwarder->upstream);
  // The upstream pointer shares ownership of the forwarder while pointing at a member inside it,
  // so the captured copy keeps the whole forwarder alive.
  r.fallback([upstream](http::Request req) { return proxy::passthrough::handle_passthrough(upstream, std::move(req)); },
             http::BodyLimit{proxy::passthrough::kPassthroughBodyLimit, false});
  return r;
}

http::Router create_telemetry_router(std::shared_ptr<const control::ControlState> state) {
  http::Router r;
  using Fn = http::Task<http::Response> (*)(control::StatePtr, http::Request);
  // Fn is a plain function pointer, so a lambda passed to add must capture nothing. Routes added
  // through here cannot miss the Host check.
  auto add = [&](std::string_view method, std::string path, Fn fn) {
    r.route(method, std::move(path),
            host_guarded(state, [state, fn](http::Request req) { return fn(state, std::move(req)); }));
  };
  add("GET", "/metrics", control::handle_metrics);
  add("GET", "/dashboard", control::handle_dashboard_page);
  add("GET", "/api/dashboard", control::handle_dashboard_api);
  add("GET", "/api/flight-recorder", control::handle_flight_recorder);
  add("GET", "/api/flight-recorder/export", control::handle_flight_recorder_export);
  add("GET", "/api/flight-recorder/verify", control::handle_flight_recorder_verify);
  add("GET", "/api/kill-switch", control::handle_get_kill_switch);
  add("POST", "/api/kill-switch", control::handle_set_kill_switch);
  add("POST", "/api/mcp-event", control::handle_mcp_event);
  add("POST", "/api/schema-telemetry", control::handle_schema_telemetry);
  add("POST", "/api/velmot/findings", control::handle_velmot_findings);
  add("GET", "/api/session-labels", control::handle_session_labels);
  add("GET", "/api/session-graph", control::handle_session_graph);
  add("GET", "/api/posture", control::handle_posture);
  add("GET", "/api/runtime-posture", control::handle_runtime_posture);
  add("GET", "/api/approvals", control::handle_approval_check);
  add("POST", "/api/approvals", control::handle_approval_grant);
  // Same handler as GET /api/approvals, so a change to it shows on both paths.
  add("GET", "/api/approvals/check", control::handle_approval_check);
  add("GET", "/api/approvals/pending", control::handle_approvals_pending);
  add("GET", "/favicon.ico", control::handle_icon);
  add("GET", "/dashboard/icon.png", control::handle_icon);
  // The dashboard's "Health" link is relative to the page, so the control
  // listener answers the liveness check too.
  add("GET", "/healthz", [](control::StatePtr, http::Request req) { return handle_health(std::move(req)); });
  // Unknown control paths: 404 with an empty body (after the Host check).
  r.fallback(
      host_guarded(state, [](http::Request) -> http::Task<http::Response> { co_return http::Response::empty(404); }));
  return r;
}

}  // namespace zentu::router
