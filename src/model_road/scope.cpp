/*
 * Turns a request's headers and peer address into the tenant and session it is attributed to. The
 * resolver holds the parsed network list by reference, so that vector must outlive it.
 * from_request tests the peer against those networks and falls back to credential_scope when the
 * gateway flag is off, no network matches or the tenant header is unusable.
 */
#include "model_road/scope.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "proxy/bridge_auth.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::model_road::scope {

namespace {

// IPv4 is tried first and fills only the first 4 bytes, the rest staying zero. The copy gives
// inet_pton the terminating NUL that a string_view may lack.
bool parse_ip(std::string_view text, bool& v6, std::array<std::uint8_t, 16>& out) {
  std::string s(text);
  out.fill(0);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

std::optional<std::string> usable_trimmed(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !proxy::bridge_auth::is_usable_header_value(*v)) return std::nullopt;
  std::string_view t = util::unicode::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

bool IpNetwork::contains(std::string_view ip) const {
  bool is_v6;
  std::array<std::uint8_t, 16> a;
  if (!parse_ip(ip, is_v6, a) || is_v6 != v6) return false;
  unsigned full = prefix / 8, rest = prefix % 8;
  for (unsigned i = 0; i < full; ++i)
    if (a[i] != addr[i]) return false;
  if (rest) {
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((a[full] & mask) != (addr[full] & mask)) return false;
  }
  return true;
}

// Blank pieces are skipped, so empty text gives an empty list, but one bad piece, such as an
// address without a slash, fails the whole list.
util::Result<std::vector<IpNetwork>, std::string> parse_trusted_cidrs(std::string_view text) {
  std::vector<IpNetwork> nets;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = util::unicode::trim(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      IpNetwork n;
      bool ok = false;
      auto slash = piece.find('/');
      if (slash != std::string_view::npos && parse_ip(piece.substr(0, slash), n.v6, n.addr)) {
        std::string_view len = piece.substr(slash + 1);
        unsigned value = 0;
        auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), value);
        // Trailing characters are refused, and the upper bound keeps contains() inside the 16
        // address bytes.
        ok = ec == std::errc() && p == len.data() + len.size() && !len.empty() && value <= (n.v6 ? 128u : 32u);
        n.prefix = value;
      }
      if (!ok) return util::unexpected("invalid CIDR " + std::string(piece) + ": invalid IP address syntax");
      nets.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return nets;
}

std::string credential_fingerprint(std::string_view credential) {
  auto d = util::crypto::sha256(credential);
  return util::crypto::hex_lower(d.data(), 8);
}

RequestScope ScopeResolver::credential_scope(const http::Headers& headers) {
  if (auto cred = proxy::bridge_auth::client_credential(headers)) {
    std::string id = "cred:" + credential_fingerprint(*cred);
    return {id, id};
  }
  // Clients without a usable credential all share this scope.
  return {"default", "default"};
}

RequestScope ScopeResolver::from_request(const http::Headers& headers, std::string_view peer_ip) const {
  if (!trust_upstream_gateway) return credential_scope(headers);
  bool trusted = false;
  for (const auto& n : trusted_proxy_cidrs)
    if (n.contains(peer_ip)) {
      trusted = true;
      break;
    }
  if (!trusted) return credential_scope(headers);
  auto tenant = usable_trimmed(headers, "x-tenant-id");
  if (!tenant) return credential_scope(headers);
  // The session header counts only beside a usable tenant header; without it, the credential's
  // fingerprint keeps a tenant's clients apart.
  if (auto session = usable_trimmed(headers, "x-session-id")) return {*tenant, *session};
  if (auto cred = proxy::bridge_auth::client_credential(headers)) return {*tenant, credential_fingerprint(*cred)};
  return {*tenant, "default"};
}

}  // namespace zentu::model_road::scope
