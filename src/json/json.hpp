#pragma once
// The product's JSON rules, used by every subsystem: values keep object keys
// sorted (the later duplicate wins) and numbers as u64, i64 or double; the
// strict reader reports errors with line and column; the writers.
//
// Typed records (requests, events, reports) are read with json/record.hpp,
// which shares the reader below and adds the record error texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace zentu::json {

using Value = nlohmann::json;
// The members of an object, sorted by key.
using Members = Value::object_t;

// An error of the reader or of a typed-record read. Errors found in text
// carry a line (from 1) and a column (bytes into the line); errors found
// while reading an already-parsed value carry line 0 and no position.
struct ParseError {
  std::string message;  // without position, e.g. "trailing characters"
  std::size_t line = 0;
  std::size_t column = 0;
  // message + " at line L column C" (just message when line is 0)
  std::string to_string() const;
};
using ReadError = ParseError;

// Nesting depth at which the reader gives up with "recursion limit exceeded"
// (the outermost array or object is level 1).
inline constexpr int kMaxDepth = 128;

// Reads one JSON document from UTF-8 text. Strict: no trailing characters,
// no comments, valid UTF-8 only, numbers that overflow a double refused.
util::Result<Value, ParseError> parse(std::string_view text);

// ---- writers ---------------------------------------------------------------
// Compact form: no white space between tokens; object members in key order;
// strings escape only '"', '\\' and control characters below 0x20; floats in
// their shortest round-trip form with ".0" on integral values; non-finite
// floats as null.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

// Pretty form: two-space indentation, ": " after keys, empty containers as
// "[]" and "{}".
void write_pretty(const Value& v, std::string& out);
std::string to_pretty(const Value& v);
// The pretty form of compact text as the writers here produce it, members
// kept in the order written: for records whose declared member order is not
// the key order. Text of any other form gives unspecified output.
std::string pretty_from_compact(std::string_view compact);

// Building blocks for writers of other layouts (canonical JSON, records).
// A JSON string literal with the escapes of the compact form.
void write_string(std::string_view s, std::string& out);
// The same without the surrounding quotes: the inside of a string literal.
void write_escaped(std::string_view s, std::string& out);
void write_u64(std::uint64_t n, std::string& out);
void write_i64(std::int64_t n, std::string& out);
// Shortest round-trip form: 100.0, 1.5, 0.001, 1e300, 1.5e-7, -0.0.
// Non-finite values write "null".
void write_f64(double d, std::string& out);

// Writes an object member by member: `key` adds the comma when needed, the
// quoted key and the colon; the caller then writes the value.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(name, out_);
    out_.push_back(':');
    return out_;
  }
  void member(std::string_view name, const Value& v) { write_compact(v, key(name)); }
  void member(std::string_view name, std::string_view s) { write_string(s, key(name)); }
  void member(std::string_view name, const char* s) { write_string(s, key(name)); }
  void member(std::string_view name, const std::string& s) { write_string(s, key(name)); }
  void member(std::string_view name, bool b) { key(name) += b ? "true" : "false"; }
  void member(std::string_view name, std::uint64_t n) { write_u64(n, key(name)); }
  // Writes every member of `m` in key order.
  void members(const Members& m) {
    for (const auto& [k, v] : m) member(k, v);
  }
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The description of a value in "invalid type" and "invalid value" texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(const Value& v);

}  // namespace zentu::json
