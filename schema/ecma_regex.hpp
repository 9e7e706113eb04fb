#pragma once
// Regular expressions of schemas (`pattern`, `patternProperties` keys) are
// written in the ECMAScript dialect and run on RE2, which matches in linear
// time on untrusted input. The translation keeps the ECMAScript meaning where
// RE2's differs: `\d` and `\w` stay ASCII, `\s` is ECMAScript's Unicode
// white space, `.` stops at every line terminator, `\cX`, `\uXXXX` and
// `\u{...}` are written out. Look-around and back-references have no linear
// form and are refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "schema/error.hpp"
#include "util/result.hpp"

namespace zentu_schema::regex {

// The most any part of a pattern may be repeated, nested counts multiplied
// (`a{300}` is 300, `(?:a{20}){20}` is 400): a counted repetition is written
// out that many times in the program, and the program's size is what one
// search pays per byte of text at worst.
inline constexpr std::uint64_t kMaxRepetition = 256;
// Bytes of program and matching caches one regular expression may use.
inline constexpr std::int64_t kMaxMemory = 4 << 20;

struct Translation {
  std::string re2;               // the RE2 text
  std::uint64_t repetition = 1;  // the largest repetition, nested counts multiplied
};

struct TranslateError {
  std::string message;
  // Valid ECMAScript that has no linear form here (look-around,
  // back-references), as opposed to a syntax error.
  bool unsupported = false;
};

// The RE2 text of an ECMAScript pattern (read with the `u` flag's grammar),
// or why it has none.
zentu::util::Result<Translation, TranslateError> translate(std::string_view ecma);

// What admission refuses without building anything: a pattern ECMAScript
// refuses (invalid_regex), or one repeated beyond kMaxRepetition
// (limit_exceeded:regex_repetition). Constructs that are valid ECMAScript
// but unsupported here are left to the validator's build, which names them.
std::optional<error::SchemaError> admission_check(std::string_view ecma);

// Translates and compiles (UTF-8, bounded memory, no logging). The error is
// the translation's or RE2's message, prefixed with the pattern's position
// in words the schema author can act on.
zentu::util::Result<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view ecma);

// True when the pattern matches anywhere in `text` (ECMAScript's `test`).
bool search(const re2::RE2& re, std::string_view text);

}  // namespace zentu_schema::regex
