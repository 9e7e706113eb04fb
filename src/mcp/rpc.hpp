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

// Finds the member `id` of a line that opens with an object, reading only
// as much JSON as that takes: the rest of the line may be unreadable (text
// that is not UTF-8, nesting too deep, numbers out of range, text after the
// object) or too long to hold. Fed in pieces; a repeated `id` takes the
// later value, as plain readers do. Only an id that reads as JSON on its own
// (a string, number, literal, or a short array or object) counts.
class IdScanner {
 public:
  void feed(std::string_view bytes);
  std::optional<json::Value> id() const;

 private:
  enum class State : unsigned char { Start, Inside, Done, NotObject };
  static constexpr std::size_t kMaxId = 1024;
  State state_ = State::Start;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool expect_key_ = false;  // at depth 1: the next string is a member name
  bool key_is_id_ = false;   // the last member name at depth 1 was "id"
  std::string key_;          // the member name being read at depth 1
  bool reading_key_ = false;
  bool capturing_ = false;  // the value of `id` is being read
  bool capture_overflow_ = false;
  int capture_depth_ = 0;
  std::string capture_;
  std::optional<std::string> found_;
};

// The member `id` of a line that opens with an object, as IdScanner finds
// it; none otherwise. For answering or matching a line that the strict
// reader refused.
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
