#pragma once
// The MCP routing headers of a request sent over Streamable HTTP
// (`Mcp-Method`, `Mcp-Name`, `MCP-Protocol-Version`), derived from the body,
// and the check that received headers agree with the body they came with.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::mcp::routing {

inline constexpr std::string_view kProtocolVersion = "2026-07-28";

// The primitive a request is about: `name` of tools/call and prompts/get,
// `uri` of resources/read, resources/subscribe and resources/unsubscribe,
// when it is a non-empty string; none for every other method.
std::optional<std::string> routing_name(std::string_view method, const json::Value& params);

struct RoutingHeaders {
  std::string method;
  std::optional<std::string> name;
  std::string protocol_version{kProtocolVersion};

  static RoutingHeaders from_rpc(std::string_view method, const json::Value& params);
};

// Header values are trimmed of Unicode white space (blank counts as
// missing) and compared byte for byte with the body: success, or the first
// disagreement's text.
util::Result<void, std::string> validate_agreement(const std::optional<std::string>& method_header,
                                                   const std::optional<std::string>& name_header,
                                                   std::string_view body_method, const json::Value& params);

// The headers as they will be sent: a method or name holding a byte other
// than tab or 0x20-0x7E (a line break would add a header, or a request)
// fails with its text.
util::Result<void, std::string> check_sendable(const RoutingHeaders& headers);

}  // namespace zentu::mcp::routing
