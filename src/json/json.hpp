#pragma once
// The product's JSON rules, used by every subsystem: values keep object keys
// sorted (the later duplicate wins) and numbers as u64, i64 or double; the
// strict reader reports errors with line and column; the writers.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace zentu::json {

using Value = nlohmann::json;

struct ParseError {
  std::string message;  // without position, e.g. "trailing characters"
  std::size_t line = 0;
  std::size_t column = 0;
  // message + " at line L column C"
  std::string to_string() const;
};

// Reads one JSON document from UTF-8 text.
util::Result<Value, ParseError> parse(std::string_view text);

// Compact form: no white space between tokens; strings escape only '"', '\\'
// and control characters below 0x20; floats in their shortest form.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

}  // namespace zentu::json
