#pragma once
// Writing texts as YAML scalars that every reader gives back unchanged: plain
// where that is safe, double-quoted otherwise. Safe means a YAML 1.2 reader
// (ours) and a YAML 1.1 reader (which also takes yes, no, on, off, y, n,
// 0777, 1_000, 1:20 and dates as values of other types) both read the plain
// text as this very text.

#include <cstddef>
#include <string>
#include <string_view>

namespace zentu::policy {

// True when `text` must be quoted to read back as the same text.
bool yaml_needs_quotes(std::string_view text);

// Appends `text` as a scalar for a value or a sequence item in block style.
// Ill-formed UTF-8 (which no YAML reader accepts) is written with U+FFFD in
// place of each bad byte.
void write_yaml_scalar(std::string_view text, std::string& out);

// Appends a mapping key at `indent` spaces followed by the separator, so the
// value comes next: "  key: ", or for a key too long to stand alone
// (readers take at most 1024 characters) the explicit form "  ? key\n  : ".
void write_yaml_key(std::string_view text, std::size_t indent, std::string& out);

}  // namespace zentu::policy
