// The tool-call gate, the processing of tools/list replies and the secret
// scan of tool results. Not built yet: every call that passed the request
// gate reaches the server, and replies pass unchanged.

#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

boost::asio::awaitable<std::optional<Refusal>> Governance::gate_tool_call(const json::Value&) {
  co_return std::nullopt;
}

void Governance::process_tools_list_response(json::Value&) {}

void Governance::scan_tool_output(std::string_view, std::string_view) {}

}  // namespace zentu::mcp::wrap
