/*
 * Derives the routing headers of a request from its JSON-RPC body and holds received headers
 * against the same derivation. routing_name alone decides which body member counts, so the sending
 * side through from_rpc and the checking side through validate_agreement follow one rule.
 * check_sendable is a separate step over headers already built; from_rpc does not run it.
 */
#include "mcp/routing.hpp"

#include "http/headers.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp::routing {

std::optional<std::string> routing_name(std::string_view method, const json::Value& params) {
  std::string_view member;
  if (method == "tools/call" || method == "prompts/get") member = "name";
  else if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe")
    member = "uri";
  else return std::nullopt;
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(member);
  // An empty name is treated like a missing one, just as present treats a blank header.
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

RoutingHeaders RoutingHeaders::from_rpc(std::string_view method, const json::Value& params) {
  RoutingHeaders h;
  h.method = std::string(method);
  h.name = routing_name(method, params);
  return h;
}

namespace {

// The view points into the caller's string, so it must not outlive the header it was taken from.
std::optional<std::string_view> present(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = util::unicode::trim(*header);
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

util::Result<void, std::string> validate_agreement(const std::optional<std::string>& method_header,
                                                   const std::optional<std::string>& name_header,
                                                   std::string_view body_method, const json::Value& params) {
  auto fail = [](std::string text) { return util::Result<void, std::string>(util::unexpected(std::move(text))); };
  const auto method = present(method_header);
  if (!method) return fail("missing Mcp-Method header");
  if (*method != body_method)
    return fail("Mcp-Method '" + std::string(*method) + "' disagrees with body method '" + std::string(body_method) +
                "'");
  const auto expected = routing_name(body_method, params);
  const auto name = present(name_header);
  // A tools/call whose params lack a usable name expects no header: an absent or blank Mcp-Name
  // passes, while any other value is refused because nothing in the body backs it.
  if (!expected) {
    if (name)
      return fail("unexpected Mcp-Name '" + std::string(*name) + "' for method '" + std::string(body_method) + "'");
    return {};
  }
  if (!name) return fail("missing Mcp-Name header (expected '" + *expected + "')");
  if (*name != *expected)
    return fail("Mcp-Name '" + std::string(*name) + "' disagrees with body primitive '" + *expected + "'");
  return {};
}

util::Result<void, std::string> check_sendable(const RoutingHeaders& headers) {
  auto fail = [](const char* header) {
    // The text names the header but leaves its value out, so the refused bytes do not travel on in
    // the error.
    return util::Result<void, std::string>(util::unexpected(std::string(header) + " holds a byte other than tab or "
                                                                                  "0x20-0x7E"));
  };
  if (!http::is_plain_value(headers.method)) return fail("Mcp-Method");
  if (headers.name && !http::is_plain_value(*headers.name)) return fail("Mcp-Name");
  return {};
}

}  // namespace zentu::mcp::routing
