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

// How `parse` treats what plain JSON leaves open.
struct ParseOptions {
  // A key that occurs a second time in one object, at any depth, is the
  // error "duplicate key `k`" at the second occurrence (its opening quote).
  // Off: the later of the two values wins.
  bool reject_duplicate_keys = false;
};

// Reads one JSON document from UTF-8 text. Strict: no trailing characters
// (only space, tab, line feed and carriage return around the value), no
// comments, valid UTF-8 only, nesting below kMaxDepth. Numbers: a whole
// number without fraction or exponent that fits stays an integer (u64 when
// non-negative, i64 when negative), every other number is a double; a number
// whose double would be infinite (1e400) is "number out of range", one too
// small for a double reads as zero.
util::Result<Value, ParseError> parse(std::string_view text);
util::Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options);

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

// Canonical form (RFC 8785, the JSON Canonicalization Scheme): no white
// space; object members ordered by their keys compared as UTF-16 code units
// (a key that is a prefix of another first); strings with the escapes of the
// compact form ('"', '\\', \b \t \n \f \r, other controls as \u00xx in
// lower-case hex, everything else as its UTF-8 bytes); every number (u64, i64
// or double) converted to a double and written in the ECMAScript
// Number-to-String form (write_ecmascript_number). Digests and signatures
// are computed over these bytes. Fails, leaving `out` as it was, only on a
// non-finite double (kCanonicalNonFinite; `parse` never yields one) or on a
// binary or discarded nlohmann value.
inline constexpr std::string_view kCanonicalNonFinite = "NaN and +/-Infinity are not permitted in JSON";
util::Result<void, std::string> write_canonical(const Value& v, std::string& out);
util::Result<std::string, std::string> to_canonical(const Value& v);

// The ECMAScript Number-to-String form of a finite double: the shortest
// digits that read back as `d`; plain for magnitudes from 1e-6 up to but
// excluding 1e21 (100, 1.5, 0.000001, 100000000000000000000), otherwise
// d.ddde+N / d.ddde-N (1e+21, 1.5e-7); no ".0" on whole values; -0 as "0".
// False, writing nothing, for NaN and the infinities.
bool write_ecmascript_number(double d, std::string& out);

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

// The member `name` of an object; null for a missing member or a value that
// is not an object.
const Value* member(const Value& v, std::string_view name);
// The member `name` when it is a string, else the empty string.
std::string text_member(const Value& v, std::string_view name);

}  // namespace zentu::json
