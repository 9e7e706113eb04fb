#pragma once
// Regular expressions of schemas (`pattern`, `patternProperties` keys) are
// written in the ECMAScript dialect and run on RE2, which matches in linear
// time on untrusted input. The translation keeps the ECMAScript meaning where
// RE2's differs: `\d` and `\w` stay ASCII, `\s` is ECMAScript's Unicode
// white space, `.` stops at every line terminator, `\cX`, `\uXXXX` and
// `\u{...}` are written out. Look-around and back-references have no linear
// form and are refused.

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "util/result.hpp"

namespace zentu_schema::regex {

// The RE2 text of an ECMAScript pattern, or why it has none.
zentu::util::Result<std::string, std::string> translate(std::string_view ecma);

// Translates and compiles (UTF-8, bounded memory, no logging). The error is
// the translation's or RE2's message, prefixed with the pattern's position
// in words the schema author can act on.
zentu::util::Result<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view ecma);

// True when the pattern matches anywhere in `text` (ECMAScript's `test`).
bool search(const re2::RE2& re, std::string_view text);

}  // namespace zentu_schema::regex
