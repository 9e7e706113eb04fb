#include "schema/ecma_regex.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "util/unicode.hpp"

namespace zentu_schema::regex {

using zentu::util::Result;
using zentu::util::unexpected;

namespace {

// ECMAScript's WhiteSpace and LineTerminator code points, as ranges.
constexpr std::pair<char32_t, char32_t> kSpace[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF},
};

void append_cp(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

void append_range(std::string& out, char32_t lo, char32_t hi) {
  append_cp(out, lo);
  if (hi != lo) {
    out += '-';
    append_cp(out, hi);
  }
}

// The inside of a class (no brackets) of the white-space set or its complement.
std::string space_ranges(bool complement) {
  std::string out;
  if (!complement) {
    for (auto [lo, hi] : kSpace) append_range(out, lo, hi);
    return out;
  }
  char32_t next = 0;
  for (auto [lo, hi] : kSpace) {
    if (lo > next) append_range(out, next, lo - 1);
    next = hi + 1;
  }
  append_range(out, next, 0x10FFFF);
  return out;
}

constexpr std::string_view kLineTerminators = "\\n\\r\\x{2028}\\x{2029}";

// General-category names and aliases that RE2 knows by their short names.
constexpr std::pair<std::string_view, std::string_view> kCategories[] = {
    {"Letter", "L"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
};

std::string property_name(std::string_view name) {
  for (std::string_view prefix : {"General_Category=", "gc=", "Script_Extensions=", "scx=", "Script=", "sc="}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (auto [alias, short_name] : kCategories)
    if (alias == name) return std::string(short_name);
  return std::string(name);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  Result<std::string, std::string> run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        if (auto e = escape(false)) return unexpected(*e);
      } else if (c == '[') {
        if (auto e = char_class()) return unexpected(*e);
      } else if (c == '(') {
        if (auto e = group()) return unexpected(*e);
      } else if (c == '.') {
        out_ += "[^";
        out_ += kLineTerminators;
        out_ += ']';
        ++i_;
      } else {
        out_ += c;
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  std::string fail(std::string_view what) const { return fail_at(what, i_); }
  static std::string fail_at(std::string_view what, std::size_t at) {
    return std::string(what) + " at offset " + std::to_string(at);
  }

  std::optional<std::string> group() {
    std::string_view rest = p_.substr(i_);
    if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") || rest.starts_with("(?<!"))
      return fail("look-around assertions are not supported");
    if (rest.starts_with("(?<")) {
      out_ += "(?P<";
      i_ += 3;
      return std::nullopt;
    }
    if (rest.starts_with("(?") && !rest.starts_with("(?:")) return fail("invalid group");
    out_ += '(';
    ++i_;
    return std::nullopt;
  }

  // [ ... ]: the members are written out one by one.
  std::optional<std::string> char_class() {
    const std::size_t start = i_;
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    if (i_ < p_.size() && p_[i_] == ']') {
      // [] matches nothing, [^] matches any character.
      out_ += negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]";
      ++i_;
      return std::nullopt;
    }
    out_ += negated ? "[^" : "[";
    while (i_ < p_.size() && p_[i_] != ']') {
      const char c = p_[i_];
      if (c == '\\') {
        if (auto e = escape(true)) return e;
      } else if (c == '[') {
        out_ += "\\[";  // never a POSIX class
        ++i_;
      } else {
        out_ += c;
        ++i_;
      }
    }
    if (i_ >= p_.size()) {
      i_ = start;
      return fail("unterminated character class");
    }
    out_ += ']';
    ++i_;
    return std::nullopt;
  }

  // Reads 4 hex digits at `at`; none when they are not there.
  std::optional<char32_t> hex4(std::size_t at) const {
    if (at + 4 > p_.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(p_[at + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  std::optional<std::string> code_point(char32_t cp, std::size_t at) {
    if (cp > 0x10FFFF) return fail_at("code point out of range", at);
    if (cp >= 0xD800 && cp <= 0xDFFF) return fail_at("lone surrogate escape", at);
    append_cp(out_, cp);
    return std::nullopt;
  }

  // At a backslash; writes the RE2 form of the escape.
  std::optional<std::string> escape(bool in_class) {
    if (i_ + 1 >= p_.size()) return fail_at("pattern ends with a backslash", i_);
    const std::size_t at = i_;
    const char e = p_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'd': out_ += in_class ? "0-9" : "[0-9]"; return std::nullopt;
      case 'D': out_ += in_class ? "\\D" : "[^0-9]"; return std::nullopt;
      case 'w': out_ += in_class ? "0-9A-Za-z_" : "[0-9A-Za-z_]"; return std::nullopt;
      case 'W': out_ += in_class ? "\\W" : "[^0-9A-Za-z_]"; return std::nullopt;
      case 's':
        if (!in_class) out_ += '[';
        out_ += space_ranges(false);
        if (!in_class) out_ += ']';
        return std::nullopt;
      case 'S':
        if (!in_class) out_ += '[';
        out_ += space_ranges(true);
        if (!in_class) out_ += ']';
        return std::nullopt;
      case 'b':
        if (in_class) append_cp(out_, 0x08);
        else out_ += "\\b";
        return std::nullopt;
      case 'B':
        if (in_class) return fail_at("invalid class escape \\B", at);
        out_ += "\\B";
        return std::nullopt;
      case 't': out_ += "\\t"; return std::nullopt;
      case 'n': out_ += "\\n"; return std::nullopt;
      case 'r': out_ += "\\r"; return std::nullopt;
      case 'f': out_ += "\\f"; return std::nullopt;
      case 'v': append_cp(out_, 0x0B); return std::nullopt;
      case '0':
        if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') return fail_at("invalid octal escape", at);
        append_cp(out_, 0);
        return std::nullopt;
      case 'c': {
        if (i_ >= p_.size()) return fail_at("invalid control escape", at);
        const char l = p_[i_];
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return fail_at("invalid control escape", at);
        ++i_;
        append_cp(out_, static_cast<char32_t>(l) % 32);
        return std::nullopt;
      }
      case 'x': {
        if (i_ + 2 > p_.size() || hex_value(p_[i_]) < 0 || hex_value(p_[i_ + 1]) < 0)
          return fail_at("invalid hexadecimal escape", at);
        char32_t v = static_cast<char32_t>(hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1]));
        i_ += 2;
        append_cp(out_, v);
        return std::nullopt;
      }
      case 'u': {
        if (i_ < p_.size() && p_[i_] == '{') {
          std::size_t close = p_.find('}', i_);
          if (close == std::string_view::npos || close == i_ + 1) return fail_at("invalid unicode escape", at);
          char32_t v = 0;
          for (std::size_t k = i_ + 1; k < close; ++k) {
            int h = hex_value(p_[k]);
            if (h < 0 || v > 0x10FFFF) return fail_at("invalid unicode escape", at);
            v = v * 16 + static_cast<char32_t>(h);
          }
          i_ = close + 1;
          return code_point(v, at);
        }
        auto hi = hex4(i_);
        if (!hi) return fail_at("invalid unicode escape", at);
        i_ += 4;
        if (*hi >= 0xD800 && *hi <= 0xDBFF && p_.substr(i_).starts_with("\\u")) {
          if (auto lo = hex4(i_ + 2); lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
            i_ += 6;
            return code_point(0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00), at);
          }
        }
        return code_point(*hi, at);
      }
      case 'p':
      case 'P': {
        if (i_ >= p_.size() || p_[i_] != '{') return fail_at("invalid property escape", at);
        std::size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) return fail_at("invalid property escape", at);
        std::string name = property_name(p_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
        out_ += '\\';
        out_ += e;
        out_ += '{';
        out_ += name;
        out_ += '}';
        return std::nullopt;
      }
      case 'k': return fail_at("back-references are not supported", at);
      default: break;
    }
    if (e >= '1' && e <= '9') return fail_at("back-references are not supported", at);
    // Identity escapes: only the syntax characters, '/' and, in a class, '-'.
    static constexpr std::string_view kSyntax = "^$\\.*+?()[]{}|/";
    if (kSyntax.find(e) != std::string_view::npos || (in_class && e == '-')) {
      if (e == '/') out_ += '/';
      else {
        out_ += '\\';
        out_ += e;
      }
      return std::nullopt;
    }
    return fail_at("invalid escape", at);
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string, std::string> translate(std::string_view ecma) { return Translator(ecma).run(); }

Result<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view ecma) {
  auto text = translate(ecma);
  if (!text) return unexpected("invalid pattern: " + text.error());
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_never_capture(true);
  // A regular expression may use at most this much for its program and its
  // matching caches (a schema holds up to 256 of them); larger programs fail
  // to build instead of taking memory.
  options.set_max_mem(1 << 20);
  auto re = std::make_shared<const re2::RE2>(*text, options);
  if (!re->ok()) return unexpected("invalid pattern: " + re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace zentu_schema::regex
