/*
 * Gives a YAML scalar node its typed value under the core schema. `resolve` decides from tag and
 * style whether the text is a string as it stands or goes to `core`, which tries the null,
 * boolean, integer and float forms and falls back to string. `integer` and `decimal_float` convert
 * text whose form their callers have already checked, so they deal with range, not syntax. A
 * misfit is reported through the type of the returned Scalar, not as an error.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "yaml/yaml.hpp"

namespace zentu::yaml {

namespace {

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, so a lone "+" or "-", which is empty once its sign is cut off, is not
// taken for an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `digits` carries no sign and holds only digits of `base`, so from_chars can fail here only
// because the value needs more than 64 bits.
Scalar integer(std::string_view digits, int base, bool negative) {
  Scalar r;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  (void)p;
  if (ec != std::errc()) {
    r.type = ScalarType::IntOutOfRange;
    return r;
  }
  // The magnitude of the lowest i64. It does not fit i64 as a positive number, so it cannot be
  // cast and negated like the others: -9223372036854775808 gives the minimum directly, and
  // -9223372036854775809 is IntOutOfRange.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  r.type = ScalarType::Int;
  // "-0" lands here too and comes out as a non-negative 0.
  if (!negative || magnitude == 0) {
    r.u = magnitude;
  } else if (magnitude <= kMinMagnitude) {
    r.negative = true;
    r.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    r.type = ScalarType::IntOutOfRange;
  }
  return r;
}

// [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, already known to match.
double decimal_float(std::string_view s) {
  const bool negative = s[0] == '-';
  // from_chars accepts no leading plus. A minus is put back on return, which also keeps "-0.0" a
  // negative zero.
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  // from_chars wants a digit on both sides of the point.
  std::string buf;
  // Room for the two zeros that may be added: ".5" becomes "0.5" and "1.e3" becomes "1.0e3".
  buf.reserve(s.size() + 2);
  std::size_t mantissa_end = s.find_first_of("eE");
  if (mantissa_end == std::string_view::npos) mantissa_end = s.size();
  std::string_view mantissa = s.substr(0, mantissa_end);
  if (mantissa.front() == '.') buf.push_back('0');
  buf.append(mantissa);
  if (buf.back() == '.') buf.push_back('0');
  buf.append(s.substr(mantissa_end));

  double d = 0;
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), d);
  (void)p;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero, by where the
    // first significant digit stands.
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    // The power of ten just above the mantissa: 12.5 gives 2, 0.005 gives -2. With the exponent
    // added, 1e400 gives 401 and so infinity, while 0.001e-400 gives -402 and so zero.
    long long magnitude = 0;
    if (auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
      magnitude = static_cast<long long>(whole.size() - nz);
    } else {
      auto fz = fraction.find_first_not_of('0');
      magnitude = fz == std::string_view::npos ? 0 : -static_cast<long long>(fz);
    }
    long long exp = 0;
    std::string_view e = mantissa_end < s.size() ? s.substr(mantissa_end + 1) : std::string_view{};
    const bool exp_negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    // Further digits are ignored once exp reaches 100'000'000, so it stays below 10^9 and cannot
    // overflow, however long the exponent is.
    for (char c : e)
      if (exp < 100'000'000) exp = exp * 10 + (c - '0');
    if (exp_negative) exp = -exp;
    d = magnitude + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -d : d;
}

// Moves `i` along the text and matches only if it reaches the end: "5." and ".5" pass, "." and
// "1e" do not.
bool is_decimal_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  // Skips digits from `i` on and returns how many there were; 0 means a required digit is missing.
  const auto run = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (run() == 0) return false;
  } else {
    if (run() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      run();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (run() == 0) return false;
  }
  return i == s.size();
}

// The core schema's reading of a plain scalar.
Scalar core(std::string_view t) {
  Scalar r;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    r.type = ScalarType::Null;
    return r;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    r.type = ScalarType::Bool;
    r.boolean = t[0] == 't' || t[0] == 'T';
    return r;
  }
  // No sign may stand before 0o or 0x, so "-0x1F" ends up a string.
  if (t.size() > 2 && t[0] == '0' && t[1] == 'o' && all_of(t.substr(2), is_octal))
    return integer(t.substr(2), 8, false);
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x' && all_of(t.substr(2), is_hex)) return integer(t.substr(2), 16, false);
  {
    const bool sign = t[0] == '-' || t[0] == '+';
    const std::string_view digits = sign ? t.substr(1) : t;
    // Has to come before the float test, which would accept "12" as well.
    if (all_of(digits, is_digit)) return integer(digits, 10, t[0] == '-');
  }
  if (is_decimal_float(t)) {
    r.type = ScalarType::Float;
    r.d = decimal_float(t);
    return r;
  }
  {
    const bool sign = t[0] == '-' || t[0] == '+';
    const std::string_view rest = sign ? t.substr(1) : t;
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      r.type = ScalarType::Float;
      r.d = t[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return r;
    }
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    r.type = ScalarType::Float;
    r.d = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  return r;  // String
}

}  // namespace

Scalar resolve(const Node& node) {
  Scalar r;
  if (!node.is_scalar()) {
    r.type = ScalarType::Invalid;
    return r;
  }
  const std::string_view tag = node.tag;
  // r is still a default Scalar here, and its type is String.
  if (tag == "!" || tag == kTagStr) return r;
  if (tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat) {
    // The style is not looked at on this path, so a quoted "12" under !!int is the integer 12.
    r = core(node.text);
    const bool fits =
        (tag == kTagNull && r.type == ScalarType::Null) || (tag == kTagBool && r.type == ScalarType::Bool) ||
        (tag == kTagInt && (r.type == ScalarType::Int || r.type == ScalarType::IntOutOfRange)) ||
        (tag == kTagFloat &&
         (r.type == ScalarType::Float || r.type == ScalarType::Int || r.type == ScalarType::IntOutOfRange));
    if (!fits) {
      // Drops the value fields that `core` may have filled in.
      r = Scalar{};
      r.type = ScalarType::Invalid;
    } else if (tag == kTagFloat && r.type != ScalarType::Float) {
      // An integer text under !!float: its value as a double (decimal
      // texts are float texts too, so a long one reads as one).
      double d = 0;
      // Decimal text goes first, so 18446744073709551616, too large for Int, still gives a double.
      // Only octal and hex texts get past this test: 0x10 becomes 16.0, and one beyond u64 is
      // Invalid.
      if (is_decimal_float(node.text)) d = decimal_float(node.text);
      else if (r.type == ScalarType::Int) d = r.negative ? static_cast<double>(r.i) : static_cast<double>(r.u);
      else return Scalar{.type = ScalarType::Invalid};
      r = Scalar{.type = ScalarType::Float, .d = d};
    }
    return r;
  }
  // Nodes with other tags, such as "!name", get here too and are read as if untagged.
  if (node.style != ScalarStyle::Plain) return r;
  return core(node.text);
}

}  // namespace zentu::yaml
