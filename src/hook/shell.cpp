/*
 * Writes a text as one word of a shell command line, bare where that is possible.
 */
#include "hook/shell.hpp"

#include <algorithm>

namespace zentu::hook {

namespace {

bool plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return plain(static_cast<unsigned char>(c)); }))
    return std::string(text);
  // An empty text becomes '', since bare it would vanish from the command line; it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace zentu::hook
