#pragma once
// What both transports of the wrapper do alike: the gates and the list
// cache in front of the server, the answers the wrapper gives itself, and
// what a list reply or a list-changed notice does on its way back.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mcp/rpc.hpp"
#include "mcp/stdio.hpp"
#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

// The error message (-32001) for a request whose reply was withheld because
// it could not be read, followed by the reader's reason.
inline constexpr std::string_view kWithheldReply = "[ZENTU] unreadable reply from the MCP server withheld: ";
// The reason of a line over the line limit.
std::string line_too_long();

// The message's `params`, or null.
json::Value params_of(const json::Value& message);
// The member `name` of params when it is text, else "unknown".
std::string tool_name_of(const json::Value& params);

// The list a notification says has changed ("tools/list" for
// "notifications/tools/list_changed", ...), or null.
const char* list_changed_method(std::string_view notification);

// The error reply of a refused message; a message without an id (a
// notification) gets none.
Task<void> refuse(ClientOutput& out, const std::optional<json::Value>& id, const Refusal& refusal);

// A line the strict reader refused: answered with -32700 when the plain
// reader finds its id, else dropped. Never forwarded: the server could read
// it otherwise (which duplicate wins) than the gates did.
Task<void> answer_unreadable(ClientOutput& out, std::string_view line, std::string_view error);

// The request gate, the tool-call gate of tools/call, the deny rules over
// resources/read and prompts/get, and the list cache, for a client message
// whose method (empty for none) may be relayed. True when the message goes
// on to the server; otherwise it has been answered (a refusal of a message
// with an id, a cache hit) or dropped. With `deferred`, a tools/call that
// needs an approval goes on with the question put there (see
// Governance::gate_tool_call): the caller asks it before the call may go.
Task<bool> admit(Governance& g, ClientOutput& out, const RpcMessage& msg, std::string_view method,
                 const json::Value& params, std::optional<ApprovalQuestion>* deferred = nullptr);

// A server's reply to a list request on its way to the client: offered to
// the cache as it came, then, for tools/list, rewritten by the tool-list
// processing.
void settle_list_reply(Governance& g, std::string_view method, const json::Value& params, json::Value& reply);

}  // namespace zentu::mcp::wrap
