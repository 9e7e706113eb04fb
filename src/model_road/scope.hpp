#pragma once
// The tenant and session a request is attributed to. By default both come from
// a fingerprint of the client credential, so agents with different credentials
// never share cached answers or budgets; a trusted gateway may name them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "util/result.hpp"

namespace zentu::model_road::scope {

struct RequestScope {
  std::string tenant;
  std::string session;

  // tenant ":" session
  std::string text() const { return tenant + ":" + session; }
};

struct IpNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  unsigned prefix = 0;

  bool contains(std::string_view ip) const;
};

util::Result<std::vector<IpNetwork>, std::string> parse_trusted_cidrs(std::string_view text);

// 16 lowercase hex digits of the first 8 bytes of SHA-256(credential).
std::string credential_fingerprint(std::string_view credential);

struct ScopeResolver {
  const std::vector<IpNetwork>& trusted_proxy_cidrs;
  bool trust_upstream_gateway = false;

  // `peer_ip` is the connected peer's address without port.
  RequestScope from_request(const http::Headers& headers, std::string_view peer_ip) const;
  static RequestScope credential_scope(const http::Headers& headers);
};

}  // namespace zentu::model_road::scope
