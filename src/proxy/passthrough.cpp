/*
 * Relays one request to the upstream and hands its answer back, in steps that may each end the
 * call early. The handler rejects a bad body, resolves the path, checks the client's token and
 * prepares the upstream credentials, and only then builds and sends the request. The two header
 * filters work in opposite ways: request headers come from a short list of names, while response
 * headers pass unless they are on a list to drop. This code keeps no state between calls.
 */
#include "proxy/passthrough.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "http/client.hpp"
#include "problem/problem.hpp"
#include "proxy/bridge_auth.hpp"
#include "telemetry/log.hpp"

namespace zentu::proxy::passthrough {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::router::handlers";
constexpr auto kUpstreamHeadTimeout = std::chrono::seconds(60);

// Connection-scoped fields: they describe one hop and must not cross the
// proxy in either direction.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "transfer-encoding",  "te",
    "trailer",    "upgrade",    "proxy-authenticate", "proxy-authorization"};

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop)
    if (http::iequals(name, h)) return true;
  return false;
}

// The loop bound leaves two characters after the percent sign, so a path ending in "%2" does not
// match. "/v1/%2E%2e/x" matches at its first escape, "/v1/a%20b" not at all.
bool has_encoded_dot_or_slash(std::string_view path) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    char a = path[i + 1], b = path[i + 2];
    if (a == '2' && (b == 'e' || b == 'E' || b == 'f' || b == 'F')) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_relay_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (has_encoded_dot_or_slash(path)) return std::nullopt;
  // Segments after the leading "/"; a trailing "/" leaves an empty last one.
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  // Stays true only if the last segment is a dot segment, which names a folder: "/v1/a/.." keeps
  // one segment and becomes "/v1/", not "/v1".
  bool trailing_slash = false;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // At the root there is nothing to remove and ".." is dropped, so "/v1/../../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      // Empty segments are kept: "/v1//a" comes out unchanged, and a final "/" survives as an
      // empty last segment.
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string norm;
  norm.reserve(path.size());
  for (auto seg : out) {
    norm.push_back('/');
    norm.append(seg);
  }
  if (trailing_slash || norm.empty()) norm.push_back('/');
  return norm;
}

void copy_response_headers(const http::Headers& from, http::Headers& to) {
  for (const auto& e : from) {
    if (http::iequals(e.name, "content-type") || http::iequals(e.name, "content-length") || is_hop_by_hop(e.name))
      continue;
    to.add(e.name, e.value);
  }
  if (auto ct = from.get("content-type")) to.set("content-type", std::string(*ct));
}

http::Headers relay_request_headers(const http::Headers& upstream_headers) {
  http::Headers out;
  auto ct = upstream_headers.get("content-type");
  if (ct && bridge_auth::is_usable_header_value(*ct)) {
    out.add("content-type", std::string(*ct));
  } else {
    out.add("content-type", "application/json");
  }
  // A value that is not usable is left out and the request still goes on without it.
  for (std::string_view name : {"authorization", "anthropic-version", "anthropic-beta", "x-api-key"}) {
    auto v = upstream_headers.get(name);
    if (v && bridge_auth::is_usable_header_value(*v)) out.add(std::string(name), std::string(*v));
  }
  return out;
}

http::Task<http::Response> handle_passthrough(std::shared_ptr<const Upstream> state, http::Request req) {
  if (req.body_error) co_return problem::problem_response(400, "Invalid Request", "read body: " + *req.body_error);
  if (req.body.size() > kPassthroughBodyLimit)
    co_return problem::problem_response(400, "Invalid Request", "read body: length limit exceeded");

  // Only origin-form targets are relayed; an absolute-form target never
  // chooses where the provider key goes.
  std::string_view raw_path = req.path();
  auto path = normalize_relay_path(raw_path);
  if (!path) {
    // The path resolver gives one empty result for two causes. With a leading "/" only the encoded
    // dot or slash remains, which earns a 400; other targets get a 404.
    if (!raw_path.empty() && raw_path.front() == '/')
      co_return problem::problem_response(400, "Invalid Request", "encoded dot or slash in path");
    co_return http::Response::empty(404);
  }
  // The prefix is tested on the resolved path, the same string that is sent later, so
  // "/v1/../admin" is seen as "/admin" and refused.
  if (path->size() < 4 || !path->starts_with("/v1/")) co_return http::Response::empty(404);

  if (auto ok = bridge_auth::require_bridge_token(state->bridge_token, req.headers); !ok)
    co_return bridge_auth::into_response(ok.error());
  auto upstream_headers =
      bridge_auth::prepare_upstream_headers(state->bridge_token, state->upstream_api_key, req.headers, false);
  if (!upstream_headers) co_return bridge_auth::into_response(upstream_headers.error());

  http::ClientRequest out;
  out.method = req.method;
  out.url = state->upstream_url;
  out.url += *path;
  if (auto q = req.query()) {
    out.url.push_back('?');
    out.url.append(*q);
  }
  out.headers = relay_request_headers(*upstream_headers);
  out.body = std::move(req.body);
  out.header_timeout = kUpstreamHeadTimeout;

  auto sent = co_await state->http_client.send(std::move(out));
  if (!sent) {
    // A timeout becomes 504 and other failures 502. The client gets a fixed text; the error's own
    // text goes only to the log.
    if (sent.error().is_timeout()) {
      ZLOG_ERROR(kTarget, "passthrough upstream timeout");
      co_return problem::problem_response(504, "Gateway Timeout", "upstream timeout");
    }
    ZLOG_ERROR(kTarget, "passthrough upstream error", {"error", sent.error().to_string()});
    co_return problem::problem_response(502, "Upstream Error", "upstream unavailable");
  }

  http::Response resp(sent->status);
  copy_response_headers(sent->headers, resp.headers);
  if (sent->body) {
    // The answer is collected in full before the client gets its first byte, so a streamed
    // upstream answer arrives in one piece.
    auto body = co_await http::read_to_end(*sent->body);
    if (body) resp.body = std::move(*body);
  }
  co_return resp;
}

}  // namespace zentu::proxy::passthrough
