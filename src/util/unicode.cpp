/*
 * Decodes, checks, trims and lower-cases UTF-8 text. decode_at is the strict decoder underneath:
 * is_valid_utf8 stops at its first failure, decode_next turns a failure into U+FFFD and one byte
 * of progress, and to_lower copies the bad byte unchanged. Non-ASCII case mapping goes through a
 * private locale object made on first use, so the process-wide locale is neither needed nor
 * changed.
 */
#include "util/unicode.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace zentu::util::unicode {

namespace {

// Length of the sequence starting with `b`, or 0 when `b` cannot start one.
int sequence_length(unsigned char b) {
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // upwards would exceed U+10FFFF.
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Sets cp only on success and does not move the position; callers advance by len themselves. pos
// must be below s.size().
bool decode_at(std::string_view s, std::size_t pos, char32_t& cp, int& len) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  len = sequence_length(b0);
  if (len == 0 || pos + len > s.size()) return false;
  if (len == 1) {
    cp = b0;
    return true;
  }
  // Keeps the payload bits of the lead byte. For E2 82 AC, len 3 leaves 0x2, then 0x82, and
  // finally 0x20AC.
  char32_t c = b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // Reject overlongs, surrogates and values past U+10FFFF.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return false;
  cp = c;
  return true;
}

// Built once, under the thread-safe initialisation of local statics, and kept for the life of the
// process. It is null when the system has no C.UTF-8 locale.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    int len;
    if (!decode_at(s, pos, cp, len)) return false;
    pos += len;
  }
  return true;
}

char32_t decode_next(std::string_view s, std::size_t& pos) {
  char32_t cp;
  int len;
  if (decode_at(s, pos, cp, len)) {
    pos += len;
    return cp;
  }
  ++pos;
  return 0xFFFD;
}

// Picks the shortest form by range: U+00E9 becomes C3 A9. The value is not checked, so the caller
// must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into the caller's bytes, which must outlive it. Text that is all white space is
// used up by the first loop and gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    char32_t cp = decode_next(s, next);
    if (!is_white_space(cp)) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t p = b;
    char32_t cp = decode_next(s, p);
    // The decoded character must reach exactly to the end. With a space followed by a stray 0x80,
    // the step back lands on the space, which decodes to one byte short of the end, so nothing is
    // trimmed.
    if (p != end || !is_white_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view s) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t before = pos;
    char32_t cp;
    int len;
    if (!decode_at(s, pos, cp, len)) {
      out.push_back(s[pos]);  // keep ill-formed bytes as they are
      ++pos;
      continue;
    }
    pos += len;
    if (cp < 0x80) {
      out.push_back(static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp));
    } else if (loc != static_cast<locale_t>(0)) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      // Without the locale, non-ASCII characters stay as they are and only ASCII is lowered.
      out.append(s.substr(before, len));
    }
  }
  return out;
}

std::string to_lower_full(std::string_view s) {
  static constexpr std::string_view kDottedI = "\xC4\xB0";
  // Text without U+0130 needs no extra copy.
  if (s.find(kDottedI) == std::string_view::npos) return to_lower(s);
  std::string expanded;
  expanded.reserve(s.size() + 4);
  std::size_t pos = 0;
  for (;;) {
    auto hit = s.find(kDottedI, pos);
    if (hit == std::string_view::npos) break;
    expanded.append(s.substr(pos, hit - pos));
    // Both characters are already lower case, so the to_lower pass at the end leaves them alone.
    // Each replacement grows the text from two bytes to three.
    expanded.append("i\xCC\x87");
    pos = hit + kDottedI.size();
  }
  expanded.append(s.substr(pos));
  return to_lower(expanded);
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // A replaced byte becomes three bytes, so the output may outgrow this reservation.
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_next(s, pos));
  return out;
}

}  // namespace zentu::util::unicode
