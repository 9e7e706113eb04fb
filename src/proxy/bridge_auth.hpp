#pragma once
// Which credential an agent must present to the data plane, and which one the
// proxy presents upstream. With a bridge token configured the agent's own
// credential never goes upstream: the configured provider key replaces it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/message.hpp"
#include "util/result.hpp"

namespace zentu::proxy::bridge_auth {

enum class BridgeAuthError { Missing, Invalid, Misconfigured };

http::Response into_response(BridgeAuthError e);

// {"detail":..,"status":N,"title":..,"type":"about:blank"}: the inbound
// credential refusals.
http::Response problem_json(std::uint16_t status, std::string_view title, std::string_view detail);

// A header value made only of visible ASCII and horizontal tab.
bool is_usable_header_value(std::string_view v);

// Success when no bridge token is configured or the client presents it.
util::Result<void, BridgeAuthError> require_bridge_token(const std::optional<std::string>& bridge_token,
                                                         const http::Headers& headers);

// The client's credential: the bearer value of `authorization`, else
// `x-api-key`, trimmed.
std::optional<std::string> client_credential(const http::Headers& headers);

// The headers for the upstream request.
util::Result<http::Headers, BridgeAuthError> prepare_upstream_headers(const std::optional<std::string>& bridge_token,
                                                                      const std::optional<std::string>& provider_key,
                                                                      const http::Headers& headers, bool anthropic);

// A configured credential trimmed; none when absent or blank.
std::optional<std::string_view> configured(const std::optional<std::string>& v);

}  // namespace zentu::proxy::bridge_auth
