/*
 * Checks the credential an agent presents to the proxy and chooses the headers that go to the
 * provider. require_bridge_token is the gate, and prepare_upstream_headers swaps the agent's
 * credential for the provider key. When the bridge token is absent or blank, the gate lets the
 * request through and the agent's own headers are used. Failures come back as a BridgeAuthError,
 * which into_response turns into a 401 or 503 problem body.
 */
#include "proxy/bridge_auth.hpp"

#include "json/json.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::proxy::bridge_auth {

namespace {

// Which sources the credential search may use.
std::optional<std::string> find_credential(const http::Headers& headers, bool bridge_header) {
  // The sources are tried in a fixed order, and one that is absent, unusable or blank after
  // trimming lets the next be tried. The scheme must be spelled "Bearer " with its blank, the 7
  // bytes cut off here.
  if (auto v = headers.get("authorization"); v && is_usable_header_value(*v) && v->starts_with("Bearer ")) {
    std::string_view rest = util::unicode::trim(v->substr(7));
    if (!rest.empty()) return std::string(rest);
  }
  if (bridge_header) {
    if (auto v = headers.get("x-zentu-bridge-token"); v && is_usable_header_value(*v)) {
      std::string_view t = util::unicode::trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  if (auto v = headers.get("x-api-key"); v && is_usable_header_value(*v)) {
    std::string_view t = util::unicode::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace

bool is_usable_header_value(std::string_view v) { return http::is_plain_value(v); }

std::optional<std::string_view> configured(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = util::unicode::trim(*v);
  if (t.empty()) return std::nullopt;
  // A view into the caller's string, which must outlive it.
  return t;
}

http::Response into_response(BridgeAuthError e) {
  switch (e) {
    case BridgeAuthError::Missing:
      return problem_json(401, "Unauthorized",
                          "ZENTU_BRIDGE_TOKEN is required. Send Authorization: Bearer <token>, x-api-key, or "
                          "x-zentu-bridge-token.");
    case BridgeAuthError::Invalid: return problem_json(401, "Unauthorized", "Invalid bridge token.");
    case BridgeAuthError::Misconfigured: break;
  }
  return problem_json(503, "Misconfigured",
                      "ZENTU_BRIDGE_TOKEN is set but ZENTU_UPSTREAM_API_KEY is missing. Set the provider key on the "
                      "proxy (extension setting pellacore.upstreamApiKey); put the bridge token in Cursor\xE2\x80\x99s "
                      "API key field.");
}

util::Result<void, BridgeAuthError> require_bridge_token(const std::optional<std::string>& bridge_token,
                                                         const http::Headers& headers) {
  auto token = configured(bridge_token);
  if (!token) return {};
  auto presented = find_credential(headers, true);
  if (!presented) return util::unexpected(BridgeAuthError::Missing);
  // Compares in constant time, so the time of the answer does not tell how much of the token
  // matched.
  if (!util::crypto::constant_time_equal(*presented, *token)) return util::unexpected(BridgeAuthError::Invalid);
  return {};
}

// Leaves x-zentu-bridge-token out: that header speaks to the proxy and does not count as the
// client's credential.
std::optional<std::string> client_credential(const http::Headers& headers) { return find_credential(headers, false); }

util::Result<http::Headers, BridgeAuthError> prepare_upstream_headers(const std::optional<std::string>& bridge_token,
                                                                      const std::optional<std::string>& provider_key,
                                                                      const http::Headers& headers, bool anthropic) {
  if (!configured(bridge_token)) return headers;
  auto key = configured(provider_key);
  if (!key) return util::unexpected(BridgeAuthError::Misconfigured);
  // A line break inside the key would end the header early, so control characters are refused; tab
  // (0x09) is the one exception.
  for (unsigned char c : *key)
    if (c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return util::unexpected(BridgeAuthError::Misconfigured);
  // Starts from nothing and copies only three names, so the agent's own authorization, x-api-key
  // and other headers are left behind.
  http::Headers out;
  for (std::string_view name : {"anthropic-version", "anthropic-beta", "content-type"})
    if (auto v = headers.get(name)) out.add(std::string(name), std::string(*v));
  if (anthropic) out.add("x-api-key", std::string(*key));
  else out.add("authorization", "Bearer " + std::string(*key));
  return out;
}

http::Response problem_json(std::uint16_t status, std::string_view title, std::string_view detail) {
  std::string out = "{\"detail\":";
  json::write_compact(json::Value(std::string(detail)), out);
  out += ",\"status\":";
  out += std::to_string(status);
  out += ",\"title\":";
  json::write_compact(json::Value(std::string(title)), out);
  out += ",\"type\":\"about:blank\"}";
  return http::Response::bytes(status, std::move(out), "application/problem+json");
}

}  // namespace zentu::proxy::bridge_auth
