/*
 * Decides whether a string satisfies one of eleven named formats, by hand-written scans over its
 * bytes. A format name goes through parse to a Format, and check sends the string to the matching
 * is_ function; these share small helpers and call one another, so email relies on the hostname
 * and IP checks, and URIs on the IPv6 check. Hostname labels in the "xn--" form are also decoded
 * from Punycode and tested against the IDNA 2008 rules. Apart from the RE2 classes built on first
 * use there is no state, and malformed input yields false or an empty optional.
 */
#include "schema/formats.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "util/unicode.hpp"

namespace zentu_schema::formats {

namespace {

// Plain range tests keep these helpers to ASCII, independent of the locale, and they accept
// negative char values, which the <cctype> functions do not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `n` ASCII digits at `at` as a number; -1 when they are not all digits.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  // Callers ask for two or four digits, so the sum fits an int, and -1 cannot be confused with a
  // real value because a parsed one is at least 0.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// By this rule 2000 and 2024 are leap years and 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be from 1 to 12, as it indexes the table; is_date checks that before calling.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// partial-time and time-offset; the seconds may be 60 only at 23:59 UTC.
bool full_time(std::string_view s) {
  // "HH:MM:SS" takes 8 characters and the offset at least one more, so this length check also
  // makes s[2], s[5] and s[8] valid to read.
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  const int h = digits(s, 0, 2), m = digits(s, 3, 2), sec = digits(s, 6, 2);
  // A second of 60 passes for now; whether it is a permitted leap second depends on the offset,
  // which is read later.
  if (h < 0 || m < 0 || sec < 0 || h > 23 || m > 59 || sec > 60) return false;
  std::size_t i = 8;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A dot needs at least one digit after it; the number of digits has no upper bound.
    if (i == start) return false;
  }
  // The offset is mandatory, so "12:00:00.5" ends here and is refused.
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    // A numeric offset is exactly six characters, as in "+01:00", and must end the string. The
    // length is compared first so that the indexes after it stay in range.
    if (s.size() != i + 6 || s[i + 3] != ':') return false;
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
    offset_minutes = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return false;
  }
  if (sec == 60) {
    // UTC is local time minus the offset. The result can be negative or pass midnight, hence the
    // double modulo: "00:59:60+01:00" gives 59 - 60 = -1, which wraps to 1439, or 23:59, and is
    // accepted.
    const int utc = ((h * 60 + m - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

// ---- IDNA 2008 checks of A-labels ---------------------------------------------

// RFC 3492 decoding; none when the text is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  // Largest value the decoder lets its counters reach; staying below 2^31 keeps the 32-bit
  // unsigned sums from wrapping.
  constexpr std::uint32_t kMax = 0x7FFFFFFF;
  std::u32string out;
  std::size_t pos = 0;
  // The last hyphen separates the literal ASCII characters from the encoded insertions:
  // "bcher-kva" starts with "bcher" and then decodes "kva". Without a hyphen the whole text is
  // insertions.
  if (auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t k = 0; k < dash; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<char32_t>(in[k]));
    }
    pos = dash + 1;
  }
  // Computes the next bias from the size of the last step, so that the digit thresholds follow the
  // distances seen so far. The first step is damped by 700, later ones are halved; the loop then
  // divides by 35 until the value is at most 455.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    // Kept so that the distance covered by this number, i - old_i, can feed the bias.
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Reads one variable-length number, least significant digit first, adding it to `i`. Running
    // out of input before a terminating digit makes the text invalid.
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      const char c = in[pos++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
      else return std::nullopt;
      // Overflow is tested by division before the multiplication, since the product itself could
      // wrap. `w` starts at 1 and only grows, so the division is defined.
      if (digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      // The threshold is k - bias held between 1 and 26. A digit below it ends the number; any
      // other digit means more follow, with the weight scaled by 36 - t.
      const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    // An `old_i` of 0 identifies the first insertion, because the ++i that ends every round leaves
    // `i` at 1 or more.
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return std::nullopt;
    // `i` holds both a code point step and a position: the quotient advances `n`, the remainder
    // says where to insert. For "bcher-kva", `i` is 745 and there are 6 points, so n = 128 + 124 =
    // 252 (ü) and the position is 1, giving "bücher".
    n += i / points;
    i %= points;
    // Surrogates and values past the Unicode range are not characters, and are refused before they
    // reach the UTF-8 encoder.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // The next insertion counts from just after this character, which lets equal code points
    // follow one another.
    ++i;
  }
  return out;
}

std::string utf8_of(char32_t cp) {
  std::string s;
  zentu::util::unicode::append_utf8(s, cp);
  return s;
}

// Unicode classes of single code points, through RE2's tables.
struct Classes {
  RE2 mark{"\\pM"};
  // Lower-case, modifier and other letters, combining marks and decimal digits. Capitals are left
  // out, so a label that decodes to one is refused.
  RE2 valid{"[\\p{Ll}\\p{Lo}\\p{Lm}\\p{Mn}\\p{Mc}\\p{Nd}]"};
  RE2 greek{"\\p{Greek}"};
  RE2 hebrew{"\\p{Hebrew}"};
  RE2 kana_han{"[\\p{Hiragana}\\p{Katakana}\\p{Han}]"};
  RE2 transparent{"[\\p{Mn}\\p{Me}\\p{Cf}]"};
  RE2 joining{"[\\p{Arabic}\\p{Syriac}\\p{Nko}\\p{Mongolian}\\p{Mandaic}]"};
};

// Built once, on the first call; C++ makes that initialization safe between threads. The object is
// not destroyed at exit, so checks running during shutdown still find it.
const Classes& classes() {
  static const Classes* c = new Classes();
  return *c;
}

// RE2 matches UTF-8 text, so the code point is encoded first; each class pattern matches one
// character, and FullMatch leaves nothing over.
bool is_class(const RE2& re, char32_t cp) { return RE2::FullMatch(utf8_of(cp), re); }

// Code points whose canonical combining class is 9 (virama).
bool is_virama(char32_t cp) {
  static constexpr char32_t kVirama[] = {
      0x094D,  0x09CD,  0x0A4D,  0x0ACD,  0x0B4D,  0x0BCD,  0x0C4D,  0x0CCD,  0x0D3B,  0x0D3C,  0x0D4D,
      0x0DCA,  0x0E3A,  0x0EBA,  0x0F84,  0x1039,  0x103A,  0x1714,  0x1715,  0x1734,  0x17D2,  0x1A60,
      0x1B44,  0x1BAA,  0x1BAB,  0x1BF2,  0x1BF3,  0x2D7F,  0xA806,  0xA82C,  0xA8C4,  0xA953,  0xA9C0,
      0xAAF6,  0xABED,  0x10A3F, 0x11046, 0x11070, 0x1107F, 0x110B9, 0x11133, 0x11134, 0x111C0, 0x11235,
      0x112EA, 0x1134D, 0x11442, 0x114C2, 0x115BF, 0x1163F, 0x116B6, 0x1172B, 0x11839, 0x1193D, 0x1193E,
      0x119E0, 0x11A34, 0x11A47, 0x11A99, 0x11C3F, 0x11D44, 0x11D45, 0x11D97,
  };
  for (char32_t v : kVirama)
    if (v == cp) return true;
  return false;
}

// Contextual code points are acceptable only where the neighbour or label rules in valid_u_label
// allow them.
enum class Idna { Valid, Contextual, Disallowed };

// The exceptions come before the general class because they overrule it: U+0640 is a modifier
// letter, which the class would accept, yet it is disallowed.
Idna idna_property(char32_t cp) {
  switch (cp) {  // the exceptions of the IDNA 2008 tables
    case 0x00DF:
    case 0x03C2:
    case 0x06FD:
    case 0x06FE:
    case 0x0F0B:
    case 0x3007: return Idna::Valid;
    case 0x00B7:
    case 0x0375:
    case 0x05F3:
    case 0x05F4:
    case 0x30FB:
    case 0x200C:
    case 0x200D: return Idna::Contextual;
    case 0x0640:
    case 0x07FA:
    case 0x302E:
    case 0x302F:
    case 0x3031:
    case 0x3032:
    case 0x3033:
    case 0x3034:
    case 0x3035:
    case 0x303B: return Idna::Disallowed;
    default: break;
  }
  // These two digit ranges are decimal digits that the general class would call Valid, so they
  // have to be picked out before the last line.
  if (cp >= 0x0660 && cp <= 0x0669) return Idna::Contextual;
  if (cp >= 0x06F0 && cp <= 0x06F9) return Idna::Contextual;
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' ? Idna::Valid : Idna::Disallowed;
  }
  return is_class(classes().valid, cp) ? Idna::Valid : Idna::Disallowed;
}

// A U-label: hyphen rules, no leading mark, every code point allowed and
// every contextual one in a context its rule accepts.
bool valid_u_label(const std::u32string& u) {
  // The emptiness test must come first, as front() and back() need a character.
  if (u.empty() || u.front() == '-' || u.back() == '-') return false;
  if (u.size() >= 4 && u[2] == '-' && u[3] == '-') return false;
  if (is_class(classes().mark, u.front())) return false;
  // The first pass gathers facts about the whole label, because some rules in the second pass
  // depend on characters anywhere in it, not just on neighbours.
  bool arabic_indic = false, extended_indic = false, kana_han = false, ascii_only = true;
  for (char32_t cp : u) {
    if (cp >= 0x80) ascii_only = false;
    if (cp >= 0x0660 && cp <= 0x0669) arabic_indic = true;
    if (cp >= 0x06F0 && cp <= 0x06F9) extended_indic = true;
    if (cp != 0x30FB && cp >= 0x80 && is_class(classes().kana_han, cp)) kana_han = true;
  }
  // A label with nothing beyond ASCII has no use for the encoded form, and the two sets of Arabic
  // digits may not be mixed in one label.
  if (ascii_only || (arabic_indic && extended_indic)) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char32_t cp = u[i];
    const Idna p = idna_property(cp);
    if (p == Idna::Disallowed) return false;
    if (p == Idna::Valid) continue;
    // Zero stands for a missing neighbour at either edge, and the contextual rules below treat it
    // as no match.
    const char32_t prev = i > 0 ? u[i - 1] : 0, next = i + 1 < u.size() ? u[i + 1] : 0;
    switch (cp) {
      case 0x00B7:
        // The middle dot is accepted just between two small l's, as in Catalan "l·l".
        if (prev != 'l' || next != 'l') return false;
        break;
      case 0x0375:
        if (!next || !is_class(classes().greek, next)) return false;
        break;
      case 0x05F3:
      case 0x05F4:
        if (!prev || !is_class(classes().hebrew, prev)) return false;
        break;
      case 0x30FB:
        // The katakana middle dot needs a Hiragana, Katakana or Han character somewhere in the
        // label, not necessarily beside it.
        if (!kana_han) return false;
        break;
      case 0x200D:
        // The zero width joiner must directly follow a virama.
        if (!prev || !is_virama(prev)) return false;
        break;
      case 0x200C: {
        // The zero width non-joiner has two accepted contexts: after a virama, or between joining
        // letters as tested below.
        if (prev && is_virama(prev)) break;
        // A joining letter before and after, transparent marks between.
        std::size_t b = i, a = i + 1;
        while (b > 0 && is_class(classes().transparent, u[b - 1])) --b;
        while (a < u.size() && is_class(classes().transparent, u[a])) ++a;
        // The scans may have run to an edge of the label, leaving no letter to test; this also
        // keeps u[b - 1] and u[a] in range.
        if (b == 0 || a >= u.size()) return false;
        if (!is_class(classes().joining, u[b - 1]) || !is_class(classes().joining, u[a])) return false;
        break;
      }
      default: break;  // the Arabic-Indic digits, checked above
    }
  }
  return true;
}

bool ldh_label(std::string_view label) {
  // DNS limits a label to 63 characters. That also bounds the work of the Punycode decoder, which
  // is_hostname runs after this check.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  return true;
}

// Only `s` is folded to lower case, so `lower_prefix` has to be passed in lower case already.
bool ascii_prefix_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool dot_atom(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  // Dots may separate atoms but not open or close the text; `prev` below catches two in a row, so
  // "a.b" passes and "a..b" fails.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!is_alpha(c) && !is_digit(c) && kSpecials.find(c) == std::string_view::npos) {
      return false;
    }
    prev = c;
  }
  return true;
}

// ---- RFC 3986 ---------------------------------------------------------------------

bool unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, a percent escape or one of
// `extra`.
bool chars_of(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the percent sign: "%41" passes, while "%4" at the end
      // of the text is refused.
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      // Skips the two hex digits; the loop's own increment then moves past the last of them.
      i += 2;
      continue;
    }
    if (!unreserved(c) && !sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool authority(std::string_view a) {
  // User information ends at the first '@'. A second one stays in the host part, where no accepted
  // set contains it.
  if (const auto at = a.find('@'); at != std::string_view::npos) {
    if (!chars_of(a.substr(0, at), ":")) return false;
    a.remove_prefix(at + 1);
  }
  std::string_view port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = a.substr(1, close - 1);
    // The "v" form of a bracketed address needs at least one hex digit before the dot and
    // something after it, as in "v1.x"; dot < 2 catches the missing digit.
    if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
      const auto dot = literal.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      for (char c : literal.substr(1, dot - 1))
        if (!is_hex(c)) return false;
      // chars_of accepts percent escapes, which are not allowed in this literal, so they are
      // excluded separately.
      if (!chars_of(literal.substr(dot + 1), ":") || literal.find('%') != std::string_view::npos) return false;
    } else if (!is_ipv6(literal)) {
      return false;
    }
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the first colon leaves any later one in the port, where it fails the digit
    // test. With no colon, substr takes the whole text as the host, and an empty host passes.
    const auto colon = a.find(':');
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    if (!chars_of(a.substr(0, colon), "")) return false;
  }
  // An empty port passes, as in "host:", and the number has no range check.
  for (char c : port)
    if (!is_digit(c)) return false;
  return true;
}

// A URI (scheme required) or a URI reference.
bool uri_reference(std::string_view s, bool require_scheme) {
  bool has_scheme = false;
  // A scheme is removed only if a colon ends the run of scheme characters; otherwise the text
  // stays whole and is read as a relative reference.
  if (!s.empty() && is_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      has_scheme = true;
      s.remove_prefix(i + 1);
    }
  }
  if (require_scheme && !has_scheme) return false;
  // The fragment is cut off before the query because it may itself contain '?'. A second '#'
  // remains in the fragment and is refused by chars_of.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    if (!chars_of(s.substr(hash + 1), ":@/?")) return false;
    s = s.substr(0, hash);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    if (!chars_of(s.substr(q + 1), ":@/?")) return false;
    s = s.substr(0, q);
  }
  // The authority runs to the next slash or to the end. The slash stays with the path, so
  // "//host/a" leaves "/a".
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    if (!authority(s.substr(0, slash))) return false;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  } else if (!has_scheme && !s.starts_with('/')) {
    // The first segment of a relative path may not look like a scheme.
    if (s.substr(0, s.find('/')).find(':') != std::string_view::npos) return false;
  }
  // What remains is the path, which may be empty; the empty string is therefore a valid reference,
  // though not a URI.
  return chars_of(s, ":@/");
}

}  // namespace

// Names match exactly, including case; an unlisted name gives nullopt, leaving the caller to
// decide what that means.
std::optional<Format> parse(std::string_view name) {
  static constexpr std::pair<std::string_view, Format> kNames[] = {
      {"date", Format::Date},
      {"time", Format::Time},
      {"date-time", Format::DateTime},
      {"duration", Format::Duration},
      {"email", Format::Email},
      {"hostname", Format::Hostname},
      {"ipv4", Format::Ipv4},
      {"ipv6", Format::Ipv6},
      {"uri", Format::Uri},
      {"uri-reference", Format::UriReference},
      {"uuid", Format::Uuid},
  };
  for (auto [n, f] : kNames)
    if (n == name) return f;
  return std::nullopt;
}

// A new format needs a case here as well as a name in parse; a value without a case counts as a
// failed check.
bool check(Format f, std::string_view s) {
  switch (f) {
    case Format::Date: return is_date(s);
    case Format::Time: return is_time(s);
    case Format::DateTime: return is_date_time(s);
    case Format::Duration: return is_duration(s);
    case Format::Email: return is_email(s);
    case Format::Hostname: return is_hostname(s);
    case Format::Ipv4: return is_ipv4(s);
    case Format::Ipv6: return is_ipv6(s);
    case Format::Uri: return is_uri(s);
    case Format::UriReference: return is_uri_reference(s);
    case Format::Uuid: return is_uuid(s);
  }
  return false;
}

bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  // A -1 from digits fails these tests too, and the month is known to be in range before it
  // indexes the day table. Year 0000 passes.
  if (y < 0 || m < 1 || m > 12 || d < 1) return false;
  // "2024-02-29" passes, while "2023-02-29" exceeds 28 and fails.
  return d <= days_in_month(y, m);
}

bool is_time(std::string_view s) { return full_time(s); }

bool is_date_time(std::string_view s) {
  // The separator may be either case of T, but not a space. A string of exactly 11 characters
  // leaves an empty time, which full_time refuses.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return is_date(s.substr(0, 10)) && full_time(s.substr(11));
}

bool is_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  // The position is shared by the lambdas below: each component read moves it forward.
  std::size_t i = 1;
  // One component: digits and a unit letter; none when absent.
  auto component = [&](char& unit) {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start || i >= s.size()) return false;
    unit = s[i++];
    return true;
  };
  // Units in the order they may follow each other, each used once.
  auto units_in_order = [&](std::string_view order, bool& any) {
    std::size_t next = 0;
    while (i < s.size() && s[i] != 'T') {
      char unit = 0;
      if (!component(unit)) return false;
      // Searching from `next` refuses a repeated or earlier unit, and the adjacency test refuses a
      // gap. "P1M2D" passes because the first unit may be any of the three; "P1Y2D" fails because
      // M is skipped.
      const std::size_t at = order.find(unit, next);
      if (at == std::string_view::npos) return false;
      // Components are adjacent in the grammar: Y then M then D, no gaps.
      if (any && at != next) return false;
      next = at + 1;
      any = true;
    }
    return true;
  };
  bool date_any = false;
  const std::size_t date_start = i;
  if (i < s.size() && s[i] != 'T') {
    // A week form stands alone.
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    // "P3W" passes; "P1W2D" fails because the W must be the last character.
    if (j < s.size() && s[j] == 'W') return j > i && j + 1 == s.size();
    if (!units_in_order("YMD", date_any)) return false;
  }
  (void)date_start;
  // Without a 'T' the date part must have supplied a component. Otherwise `i` stands on the 'T',
  // since units_in_order stops nowhere else.
  if (i == s.size()) return date_any;
  // "T" and at least one time component.
  ++i;
  bool time_any = false;
  std::size_t next = 0;
  static constexpr std::string_view kTime = "HMS";
  while (i < s.size()) {
    char unit = 0;
    if (!component(unit)) return false;
    const std::size_t at = kTime.find(unit, next);
    if (at == std::string_view::npos) return false;
    // The same adjacency rule as for dates: "PT1H30S" skips M and is refused.
    if (time_any && at != next) return false;
    next = at + 1;
    time_any = true;
  }
  // A 'T' with nothing after it fails, even behind a valid date part, as in "P1DT".
  return time_any;
}

bool is_email(std::string_view s) {
  std::size_t at;
  // A quoted local part is scanned character by character, because it may contain '@' and escaped
  // quotes that a plain search would take for the end.
  if (!s.empty() && s.front() == '"') {
    std::size_t i = 1;
    for (;; ++i) {
      if (i >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c == '\\') {
        // Steps onto the escaped character, so that an escaped quote does not close the string.
        if (++i >= s.size()) return false;
        const auto q = static_cast<unsigned char>(s[i]);
        if (q < 0x20 || q > 0x7E) return false;
        continue;
      }
      if (c < 0x20 || c > 0x7E) return false;
    }
    at = i + 1;
    if (at >= s.size() || s[at] != '@') return false;
  } else {
    at = s.find('@');
    if (at == std::string_view::npos || !dot_atom(s.substr(0, at))) return false;
  }
  // `at` equals the length of the local part, quotes included, which may be at most 64.
  if (at > 64) return false;
  std::string_view domain = s.substr(at + 1);
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    std::string_view literal = domain.substr(1, domain.size() - 2);
    // The "IPv6:" tag is matched with its exact case; a bracketed literal without it must be an
    // IPv4 address.
    if (literal.starts_with("IPv6:")) return is_ipv6(literal.substr(5));
    return is_ipv4(literal);
  }
  return is_hostname(domain);
}

bool is_hostname(std::string_view s) {
  // 253 is the longest a DNS name can be in text form.
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A leading, trailing or doubled dot produces an empty label, which is refused here.
    if (!ldh_label(label)) return false;
    // The prefix matches in any case. What follows must decode and pass the label rules:
    // "xn--bcher-kva" becomes "bücher" and is accepted.
    if (ascii_prefix_ci(label, "xn--")) {
      auto u = punycode_decode(label.substr(4));
      if (!u || !valid_u_label(*u)) return false;
    } else if (label.size() >= 4 && label[2] == '-' && label[3] == '-') {
      return false;  // reserved for other label encodings
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    // Parts of more than one digit may not start with 0, so "0" passes and "01" fails. At most
    // three digits are read, so `v` stays below 1000; a fourth digit is then refused for not being
    // a dot.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    // Checking the count before moving on refuses a fifth part, and a dot after the fourth.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool is_ipv6(std::string_view s) {
  // Groups before and after "::" (at most one), the last one possibly an
  // IPv4 address worth two groups.
  const std::size_t gap = s.find("::");
  // Searching from gap + 1 finds overlapping pairs as well, so ":::" is refused.
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
  auto groups = [](std::string_view part, bool may_end_ipv4, int& count) {
    // An empty part is normal beside "::". For an empty address the count stays 0 and the test for
    // 8 groups fails.
    if (part.empty()) return true;
    std::size_t i = 0;
    while (true) {
      const std::size_t colon = part.find(':', i);
      std::string_view g = part.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
      if (colon == std::string_view::npos && may_end_ipv4 && g.find('.') != std::string_view::npos) {
        if (!is_ipv4(g)) return false;
        count += 2;
        return true;
      }
      // An empty group comes from a stray single colon, as in "1:2:" or ":1".
      if (g.empty() || g.size() > 4) return false;
      for (char c : g)
        if (!is_hex(c)) return false;
      ++count;
      if (colon == std::string_view::npos) return true;
      i = colon + 1;
    }
  };
  int count = 0;
  if (gap == std::string_view::npos) return groups(s, true, count) && count == 8;
  // An IPv4 tail is refused before "::", since it can stand only at the end of the address.
  if (!groups(s.substr(0, gap), false, count)) return false;
  if (!groups(s.substr(gap + 2), true, count)) return false;
  return count <= 7;
}

bool is_uri(std::string_view s) { return uri_reference(s, true); }

bool is_uri_reference(std::string_view s) { return uri_reference(s, false); }

// Checks the 8-4-4-4-12 shape with hex digits in either case; the version and variant digits are
// not examined, so the all-zero UUID passes.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace zentu_schema::formats
