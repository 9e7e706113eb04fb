#pragma once
// The strict text reader, as a cursor. json::parse uses it for whole values;
// the typed-record reader (json/record.hpp) walks objects with it so that it
// sees members in input order, duplicates included, with their positions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zentu::json::detail {

// A number as written: positive whole numbers that fit are U64, negative ones
// that fit are I64, everything else is F64.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, const ParseOptions& options = {}) : s_(text), options_(options) {}

  bool failed() const { return failed_; }
  // The first error, with its line and column.
  ParseError error() const;

  // Records an error whose position is `consumed` bytes into the text. Only
  // the first error is kept.
  void fail_at(std::string message, std::size_t consumed);
  // At the current position (after what has been consumed).
  void fail(std::string message) { fail_at(std::move(message), i_); }
  // At the byte the cursor looks at.
  void fail_peek(std::string message) { fail_at(std::move(message), i_ + 1 < s_.size() ? i_ + 1 : s_.size()); }

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  void bump() { ++i_; }
  std::size_t offset() const { return i_; }

  // Reads any value into `out` (object keys sorted; a repeated key fails
  // under reject_duplicate_keys, else the later duplicate wins).
  bool value(Value& out);
  // At '"': reads a string.
  bool string(std::string& out);
  // At '-' or a digit: reads a number.
  bool number(Number& out);
  // At 'n', 't' or 'f': reads the literal `word`.
  bool literal(std::string_view word);

  // At '[' or '{': counts one nesting level and consumes the bracket; one
  // level deeper than the maximum is "recursion limit exceeded".
  bool enter();
  // The deepest nesting read, the outermost array or object being level 1
  // (kMaxDepth - 1 unless set).
  void set_max_depth(int levels) { max_depth_ = levels; }
  void leave() { --depth_; }

  // Inside an array, after '[' or an element: true with `more` set when an
  // element follows (the comma is consumed); `more` false at ']' (not
  // consumed). `first` tracks the first element.
  bool next_element(bool& first, bool& more);
  // Inside an object: like next_element; when a member follows, reads its key.
  bool next_key(bool& first, bool& more, std::string& key);
  // Consumes ':' before a member's value.
  bool colon();
  // Consumes the closing bracket that next_element / next_key stopped at.
  void close() { ++i_; }

  // After the document: only white space may follow.
  bool finish();

  // For an "invalid type" text: describes the value at the cursor. Scalars
  // are read (the position moves past them); arrays and objects are not.
  bool describe_here(std::string& found);

 private:
  bool string_body(std::string& out);
  bool hex4(std::uint32_t& out);

  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
  std::size_t key_at_ = 0;  // offset of the last key's opening quote
  int depth_ = 0;
  int max_depth_ = kMaxDepth - 1;
  bool failed_ = false;
  std::string message_;
  std::size_t error_pos_ = 0;
};

// json::parse with nesting read to `max_depth` levels, for formats that
// allow more than kMaxDepth - 1.
util::Result<Value, ParseError> parse_to_depth(std::string_view text, int max_depth);

// Shared texts of the readers.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

}  // namespace zentu::json::detail
