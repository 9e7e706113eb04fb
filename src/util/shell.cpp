/*
 * Turns a piece of text into one shell word, leaving it bare when each byte passes plain and
 * otherwise wrapping it in single quotes.
 */
#include "util/shell.hpp"

namespace zentu::util::shell {

namespace {

bool plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-': return true;
    default: return false;
  }
}

}  // namespace

std::string quote_word(std::string_view text) {
  bool ordinary = !text.empty();
  for (char c : text) ordinary = ordinary && plain(c);
  if (ordinary) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows,
    // and quoting reopens: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace zentu::util::shell
