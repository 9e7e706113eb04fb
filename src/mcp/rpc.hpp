#pragma once
// The JSON-RPC wire layer of the MCP wrapper: one line becomes a message,
// request ids become the keys under which pending requests are filed, and
// error replies are built. Pure functions over JSON values; no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::mcp {

// One parsed line.
struct RpcMessage {
  // `method` when the line is an object whose member `method` is a string.
  std::optional<std::string> method;
  json::Value value;
  // `id` when the line is an object with that member, whatever its type (a
  // present null is a present id).
  std::optional<json::Value> id;
};

// Reads a line with the strict reader: a repeated member name, trailing
// text, nesting too deep or text that is not UTF-8 fails, with the reader's
// text (a repeated name is never shown). Arrays and scalars are messages
// without method and id.
util::Result<RpcMessage, std::string> read_message(std::string_view line);
// The same without the reason.
std::optional<RpcMessage> parse_message(std::string_view line);

// The member `id` of a line that the plain reader (later duplicates win)
// reads as an object; none otherwise. For answering or matching a line
// that the strict reader refused.
std::optional<json::Value> plain_id(std::string_view line);

// The text under which a request id is filed: "s:" + the string, "n:" + the
// number as the writer prints it (7 and 7.0 differ), "v:" + the compact JSON
// of anything else. Ids of different types never share a key.
std::string id_key(const json::Value& id);

// The key under which a client may take a reply as the answer to a request:
// a number, or a string that reads as a finite number the way JavaScript's
// Number() reads it (" 1", "1.0", "0x1"), gives "n:" + that number in its
// shortest form, so 1, 1.0 and "1" share one key; every other id gives its
// `id_key`. Clients that look replies up by Number(id) take all of these as
// the same reply.
std::string reply_key(const json::Value& id);

// {"error":{"code":C,"message":M},"id":ID,"jsonrpc":"2.0"}, compact.
std::string rpc_error(const json::Value& id, std::int64_t code, std::string_view message);

}  // namespace zentu::mcp
