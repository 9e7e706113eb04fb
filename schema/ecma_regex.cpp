/*
 * Rewrites an ECMAScript pattern into RE2 syntax in one left-to-right pass, then compiles and
 * searches with the result. The pass appends the RE2 form of one term at a time to an output
 * string, while a stack of open groups carries the largest repetition found inside a group up to
 * its parent. A syntax error ends the pass at once, but a construct without a linear form is only
 * noted, so a later syntax error still wins. `admission_check` and `compile` share the translation
 * and the repetition limit; they differ in that the first lets unsupported constructs through and
 * the second refuses them.
 */
#include "schema/ecma_regex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Writes U+0041 as `\x{41}`. The buffer has room for any 32-bit value: eight hex digits, four
// other characters and the terminator make 13 bytes.
void append_cp(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// A range of one code point is written without a dash, so {0x20, 0x20} gives `\x{20}`.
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
  // The complement is the gaps between the ranges, so kSpace must stay sorted and disjoint. The
  // first range, 0x09 to 0x0D, yields the gap 0x0 to 0x8 and moves `next` to 0x0E; the range at
  // 0x20 then yields 0xE to 0x1F.
  char32_t next = 0;
  for (auto [lo, hi] : kSpace) {
    // The test skips empty gaps between adjacent ranges and keeps `lo - 1` from wrapping below
    // zero.
    if (lo > next) append_range(out, next, lo - 1);
    next = hi + 1;
  }
  // The last range ends at 0xFEFF, so a tail up to the highest code point is left over.
  append_range(out, next, 0x10FFFF);
  return out;
}

// The backslashes are doubled so that RE2, not the C++ compiler, reads the escapes. The text is
// meant for the inside of a bracketed class.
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

// Strips at most one prefix, then maps long category names to short ones: `gc=Uppercase_Letter`
// becomes `Lu`, while `Script=Greek` becomes `Greek` and passes through. Names are not checked
// here; one that RE2 does not know fails when the pattern is compiled.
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

// Returns -1 for anything but a hex digit, so callers must test the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One instance translates one pattern, because `run` uses up the read position and moves the
// output away. The helpers start at i_, append to out_ and leave i_ after what they read; those
// that can fail return a message, and none means success.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  Result<Translation, TranslateError> run() {
    // The bottom frame stands for the whole pattern. It gives top-level groups a parent to report
    // to, and a `)` that finds only this frame is unmatched.
    frames_.push_back({0, 1});
    while (i_ < p_.size()) {
      const char c = p_[i_];
      std::optional<std::string> e;
      switch (c) {
        case '\\': {
          // Looked up before `escape` moves i_. `\b` and `\B` match a position rather than text,
          // so a quantifier after them must be refused.
          const bool assertion = i_ + 1 < p_.size() && (p_[i_ + 1] == 'b' || p_[i_ + 1] == 'B');
          if (i_ + 1 < p_.size() && p_[i_ + 1] == 'B') word_non_boundary_ = true;
          e = escape(false);
          if (assertion) atom_ = false;
          else atom(1);
          break;
        }
        case '[':
          e = char_class();
          atom(1);
          break;
        case '(': {
          // Saved before `group` moves i_, so that an unterminated group is reported at its
          // opening parenthesis.
          const std::size_t at = i_;
          e = group();
          frames_.push_back({at, 1, look_around_});
          atom_ = false;
          break;
        }
        case ')': {
          if (frames_.size() == 1) return syntax("unmatched ')'");
          const Frame closed = frames_.back();
          frames_.pop_back();
          // The parent takes over the group's largest repetition even when no quantifier follows,
          // because the parent may itself be repeated. In `(?:a{20}){20}` the group closes with
          // weight 20, and the outer count then makes 400.
          frames_.back().inner = std::max(frames_.back().inner, closed.inner);
          out_ += ')';
          ++i_;
          if (closed.assertion) atom_ = false;  // a look-around takes no quantifier
          else atom(closed.inner);
          break;
        }
        case '|':
        case '^':
        case '$':
          out_ += c;
          ++i_;
          atom_ = false;  // assertions take no quantifier
          break;
        case '*':
        case '+':
        case '?':
        case '{': e = quantifier(); break;
        case '}':
        case ']': return syntax("lone quantifier brackets");
        // RE2's own dot leaves out only the newline, so the dot is spelled as a class that
        // excludes the four ECMAScript line terminators.
        case '.':
          out_ += "[^";
          out_ += kLineTerminators;
          out_ += ']';
          ++i_;
          atom(1);
          break;
        // A multi-byte UTF-8 character passes through here byte by byte and comes out intact, so a
        // quantifier after it applies to the whole character when RE2 decodes the text.
        default:
          out_ += c;
          ++i_;
          atom(1);
          break;
      }
      if (e) return unexpected(TranslateError{std::move(*e)});
    }
    if (frames_.size() > 1) {
      // `syntax` reports the offset in i_, so it is set back to the innermost group still open.
      i_ = frames_.back().at;
      return syntax("unterminated group");
    }
    // Valid, but without a linear form: named only once the whole pattern
    // is known to be valid.
    if (unsupported_) return unexpected(TranslateError{std::move(*unsupported_), true});
    Translation t;
    // RE2 starts an unanchored search at every byte, and its \B holds
    // between the bytes of one character; a pattern with \B searches from
    // character boundaries only, so boundaries are decided on code points.
    if (word_non_boundary_) t.re2 = "^(?s:.)*?(?:" + out_ + ")";
    else t.re2 = std::move(out_);
    t.repetition = max_repetition_;
    return t;
  }

 private:
  struct Frame {
    std::size_t at;          // where the group opened
    std::uint64_t inner;     // the largest repetition inside it, nested counts multiplied
    bool assertion = false;  // a look-around
  };

  // Notes the first construct without a linear form; reading goes on so
  // that a syntax error after it is still found.
  void unsupported(std::string_view what, std::size_t at) {
    if (!unsupported_) unsupported_ = fail_at(what, at);
  }

  // Offsets count bytes of the ECMAScript source, not of the RE2 text.
  std::string fail(std::string_view what) const { return fail_at(what, i_); }
  static std::string fail_at(std::string_view what, std::size_t at) {
    return std::string(what) + " at offset " + std::to_string(at);
  }
  zentu::util::Unexpected<TranslateError> syntax(std::string_view what) const {
    return unexpected(TranslateError{fail(what)});
  }

  // The term just read can take a quantifier; `weight` is how often its
  // content is already repeated inside it.
  void atom(std::uint64_t weight) {
    atom_ = true;
    atom_weight_ = weight;
  }

  // Dividing first detects the overflow without causing it. Nested counts too large for 64 bits
  // stay at the maximum and therefore still exceed the limit.
  static std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
  }

  // Reads decimal digits at i_; none when there are none.
  std::optional<std::uint64_t> digits() {
    const std::size_t from = i_;
    std::uint64_t v = 0;
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
      // Saturates instead of wrapping, so a huge count cannot turn into a small one. Near the top,
      // 18446744073709551610 is first cut to 18446744073709551606, and adding a 9 then gives
      // exactly the maximum.
      v = v > UINT64_MAX / 10 ? UINT64_MAX : std::min<std::uint64_t>(UINT64_MAX - 9, v * 10) + (p_[i_] - '0');
      ++i_;
    }
    if (i_ == from) return std::nullopt;
    return v;
  }

  // `*`, `+`, `?` or `{n}`, `{n,}`, `{n,m}`, each optionally followed by
  // `?`. Only an atom takes one: after nothing, an assertion or another
  // quantifier it is refused, and a brace that does not make a whole
  // quantifier is refused too (it is never literal text).
  std::optional<std::string> quantifier() {
    const std::size_t at = i_;
    std::uint64_t count = 1;
    if (p_[i_] == '{') {
      ++i_;
      auto low = digits();
      // `{3}` is treated as `{3,3}`; after a comma the upper bound is read again, and its absence,
      // as in `{3,}`, means open-ended.
      std::optional<std::uint64_t> high = low;
      bool open_ended = false;
      if (low && i_ < p_.size() && p_[i_] == ',') {
        ++i_;
        high = digits();
        open_ended = !high;
      }
      if (!low || i_ >= p_.size() || p_[i_] != '}') return fail_at("incomplete quantifier", at);
      ++i_;
      if (!open_ended && *high < *low) return fail_at("numbers out of order in {} quantifier", at);
      // An open-ended count weighs as its lower bound, so `{3,}` counts 3, and `{2,5}` counts 5.
      // `*`, `+` and `?` count 1.
      count = open_ended ? *low : *high;
    } else {
      ++i_;
    }
    // Tested after the braces are read, so a malformed brace gets its own message even where
    // nothing could be repeated.
    if (!atom_) return fail_at("nothing to repeat", at);
    out_.append(p_.substr(at, i_ - at));
    if (i_ < p_.size() && p_[i_] == '?') {
      out_ += '?';
      ++i_;
    }
    // A count of zero still weighs 1, so `(?:a{300}){0}` keeps the weight 300 of its content.
    const std::uint64_t weight = saturating_mul(std::max<std::uint64_t>(count, 1), atom_weight_);
    frames_.back().inner = std::max(frames_.back().inner, weight);
    max_repetition_ = std::max(max_repetition_, weight);
    // Makes a second quantifier as in `a**` an error. The `?` of a lazy quantifier was already
    // consumed above.
    atom_ = false;
    return std::nullopt;
  }

  std::optional<std::string> group() {
    std::string_view rest = p_.substr(i_);
    // Cleared first because `run` copies the flag into the new frame right after this call,
    // whatever kind of group was opened.
    look_around_ = false;
    // Look-behind has to be recognised before named groups, since both begin with `(?<`. A plain
    // group is written in its place only to keep the output balanced while reading goes on; a
    // noted construct means the text is never returned.
    if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
      unsupported("look-around assertions are not supported", i_);
      look_around_ = true;
      out_ += "(?:";
      i_ += rest[2] == '<' ? 4 : 3;
      return std::nullopt;
    }
    // Only the opener is rewritten, to RE2's `(?P<`; the name and its `>` are copied by the main
    // loop.
    if (rest.starts_with("(?<")) {
      out_ += "(?P<";
      i_ += 3;
      return std::nullopt;
    }
    if (rest.starts_with("(?:")) {
      out_ += "(?:";
      i_ += 3;
      return std::nullopt;
    }
    // Refuses what is left, such as `(?i)`, which RE2 would otherwise take as inline flags.
    if (rest.starts_with("(?")) return fail("invalid group");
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
    // RE2 reads a `]` right after the opening as a literal member, so the two empty forms are
    // written as the full code point range or its negation.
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
        // With `true`, escapes are written as bare class members, since a class cannot hold
        // another bracketed class.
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
      // Moves back so that the error points at the opening bracket instead of the end of the
      // pattern.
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
    // A surrogate on its own has no UTF-8 encoding, so no valid text could contain it.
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
      // Inside brackets a negated class cannot be nested, so RE2's own `\D` is used there; it
      // covers ASCII digits only, like the spelled-out form. `\W` works the same way.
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
        // The complement is written as positive ranges, which makes it usable both alone and among
        // other class members.
        out_ += space_ranges(true);
        if (!in_class) out_ += ']';
        return std::nullopt;
      case 'b':
        // Inside a class `\b` is the backspace character, not a word boundary.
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
        // `\0` is the null character only when no digit follows; `\01` is refused rather than read
        // as octal.
        if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') return fail_at("invalid octal escape", at);
        append_cp(out_, 0);
        return std::nullopt;
      case 'c': {
        if (i_ >= p_.size()) return fail_at("invalid control escape", at);
        const char l = p_[i_];
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return fail_at("invalid control escape", at);
        ++i_;
        // Upper and lower case give the same control character: J is 74 and j is 106, and both
        // leave 10, the line feed.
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
            // Checking v before it is shifted keeps it well inside 32 bits however many digits
            // follow. The value after the last digit is range-checked by `code_point`.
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
      case 'k': {
        const std::size_t close = p_.find('>', i_);
        if (i_ >= p_.size() || p_[i_] != '<' || close == std::string_view::npos)
          return fail_at("invalid named reference", at);
        i_ = close + 1;
        unsupported("back-references are not supported", at);
        return std::nullopt;
      }
      default: break;
    }
    // Takes all following digits, so `\12` is one reference and not `\1` followed by a 2.
    if (e >= '1' && e <= '9') {
      if (in_class) return fail_at("invalid class escape", at);
      while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
      unsupported("back-references are not supported", at);
      return std::nullopt;
    }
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
    // Letters such as `A`, `z` or `Q` mean something to RE2 after a backslash, so an unknown
    // escape is refused instead of copied.
    return fail_at("invalid escape", at);
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Frame> frames_;
  bool atom_ = false;
  // Meaningful only while atom_ is true.
  std::uint64_t atom_weight_ = 1;
  std::uint64_t max_repetition_ = 1;
  bool word_non_boundary_ = false;
  bool look_around_ = false;  // the group just opened is a look-around
  std::optional<std::string> unsupported_;
};

}  // namespace

Result<Translation, TranslateError> translate(std::string_view ecma) { return Translator(ecma).run(); }

// Never runs RE2, so a pattern that only RE2 refuses, for example for an unknown property name,
// passes here and fails in `compile`.
std::optional<error::SchemaError> admission_check(std::string_view ecma) {
  auto t = translate(ecma);
  if (!t) {
    if (t.error().unsupported) return std::nullopt;
    return error::SchemaError(error::SchemaError::Kind::InvalidRegex);
  }
  if (t->repetition > kMaxRepetition)
    return error::SchemaError::limit("regex_repetition", t->repetition, kMaxRepetition);
  return std::nullopt;
}

Result<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view ecma) {
  auto t = translate(ecma);
  if (!t) return unexpected("invalid pattern: " + t.error().message);
  if (t->repetition > kMaxRepetition)
    return unexpected("invalid pattern: repeats a part " + std::to_string(t->repetition) + " times, more than " +
                      std::to_string(kMaxRepetition));
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // RE2 would otherwise print its parse errors; they are read from `re->error()` below instead.
  options.set_log_errors(false);
  // Callers only ask whether there is a match, so groups need not record positions.
  options.set_never_capture(true);
  // The program and the matching caches of one regular expression. With the
  // repetition counts above bounded, this keeps a search of the longest
  // admitted string on RE2's automaton, whose time is linear in the text;
  // with less, RE2 falls back to a simulation that is far slower per byte.
  options.set_max_mem(kMaxMemory);
  auto re = std::make_shared<const re2::RE2>(t->re2, options);
  // RE2's constructor does not throw; an object built from a bad pattern or over its memory limit
  // has to be detected through `ok`.
  if (!re->ok()) return unexpected("invalid pattern: " + re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace zentu_schema::regex
