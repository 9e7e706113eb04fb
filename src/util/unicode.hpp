#pragma once
// UTF-8 helpers shared by every module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentu::util::unicode {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// Decodes one code point at `pos` and advances `pos`. Ill-formed input
// yields U+FFFD and advances by one byte.
char32_t decode_next(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);

// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Lower-cases ASCII letters A-Z only.
std::string ascii_lower(std::string_view s);

// Lower-cases every letter that has a lower-case form (simple case mapping).
std::string to_lower(std::string_view s);

// Full lower-casing, one character at a time (no context rules): the simple
// mapping, except that U+0130 (capital I with dot above) becomes "i" and a
// combining dot above (U+0307), its full mapping.
std::string to_lower_full(std::string_view s);

// The text with every ill-formed byte sequence replaced by U+FFFD, one per
// byte that cannot start a well-formed sequence; valid text comes back as is.
std::string to_valid_utf8(std::string_view s);

}  // namespace zentu::util::unicode
