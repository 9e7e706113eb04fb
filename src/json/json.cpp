/*
 * Reads JSON text into Value trees, writes them back in compact, pretty and canonical form, and
 * words values for error messages. Reading is recursive descent on one TextReader: value looks at
 * the next byte and calls string, number or literal for a scalar, or loops over next_element or
 * next_key for a container, all moving the shared offset i_. A reader method that returns false
 * has recorded a failure, and its callers just hand the false up until parse makes a ParseError of
 * it. The writers append to the caller's string and share write_string and the number writers.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "util/unicode.hpp"

namespace zentu::json {

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- the text reader --------------------------------------------------------

namespace detail {

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

ParseError TextReader::error() const {
  ParseError e;
  e.message = message_;
  std::size_t pos = std::min(error_pos_, s_.size());
  std::string_view before = s_.substr(0, pos);
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  auto nl = before.rfind('\n');
  e.column = nl == std::string_view::npos ? pos : pos - nl - 1;
  return e;
}

// The first failure is kept and later ones are ignored, so the innermost cause survives while
// callers unwind. `consumed` counts the bytes read including the offending one.
void TextReader::fail_at(std::string message, std::size_t consumed) {
  if (failed_) return;
  failed_ = true;
  message_ = std::move(message);
  error_pos_ = consumed;
}

// Expects i_ at the opening bracket and steps over it. The depth test bounds the recursion of
// value, and with it the stack that hostile or broken nesting can use; a successful call is
// matched by close and leave at the container's end.
bool TextReader::enter() {
  if (++depth_ > max_depth_) {
    fail_peek("recursion limit exceeded");
    return false;
  }
  ++i_;
  return true;
}

// Does not look at what follows the word: for "nullx" it succeeds, and the "x" is refused
// afterwards by finish or by the enclosing container.
bool TextReader::literal(std::string_view word) {
  ++i_;  // the first letter was looked at by the caller
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i_ >= s_.size()) {
      fail("EOF while parsing a value");
      return false;
    }
    if (s_[i_++] != word[k]) {
      fail("expected ident");
      return false;
    }
  }
  return true;
}

// Takes exactly four digits in either case, highest first: "20AC" runs through 2, 32, 522 and
// 8364. Surrogates are returned as they are; string_body pairs them.
bool TextReader::hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    char c = s_[i_++];
    std::uint32_t v;
    if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
    else {
      fail("invalid escape");
      return false;
    }
    out = out * 16 + v;
  }
  return true;
}

// Appends to `out` without clearing it, which is why next_key empties its key first. After a
// failure `out` may hold part of the string.
bool TextReader::string(std::string& out) {
  ++i_;  // opening quote
  return string_body(out);
}

namespace {
// The length of the string body that starts at `from`, up to its closing
// quote (escapes counted as written): an upper bound of its decoded size.
std::size_t raw_string_length(std::string_view s, std::size_t from) {
  // A quote closes the string only when an even number of backslashes stands right before it. In
  // a\"b" the quote at offset 2 has one and is skipped, the one at 4 has none, so the length is 4.
  // Without a closing quote the rest of the text is the bound.
  for (std::size_t at = from;;) {
    const auto* q = static_cast<const char*>(std::memchr(s.data() + at, '"', s.size() - at));
    if (!q) return s.size() - from;
    const std::size_t quote = static_cast<std::size_t>(q - s.data());
    std::size_t slashes = 0;
    while (quote - slashes > from && s[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote - from;
    at = quote + 1;
  }
}
}  // namespace

// Starts just after the opening quote and ends just after the closing one. Each round copies a run
// of plain bytes in one piece, then handles the one byte that stopped it: the closing quote, an
// escape, or a control byte, which is an error.
bool TextReader::string_body(std::string& out) {
  bool reserved = false;
  for (;;) {
    std::size_t start = i_;
    bool high = false;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Remembers whether the run holds a byte outside ASCII; a pure ASCII run skips the UTF-8
      // check. Runs end only at ASCII bytes or at the end of the text, so a well-formed character
      // is never split between two checks.
      high |= c >= 0x80;
      ++i_;
    }
    // A text with escapes (a prompt of many lines) is sized once rather
    // than grown run by run.
    if (!reserved && i_ < s_.size() && s_[i_] == '\\') {
      reserved = true;
      // Measured from `start`, because the run before this backslash has not been copied yet.
      out.reserve(out.size() + raw_string_length(s_, start));
    }
    if (i_ > start) {
      std::string_view run = s_.substr(start, i_ - start);
      if (high && !util::unicode::is_valid_utf8(run)) {
        fail("invalid unicode code point");
        return false;
      }
      out.append(run);
    }
    if (i_ >= s_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    // A raw tab or line feed inside a string ends up here as well; JSON wants them escaped.
    if (c != '\\') {
      fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    ++i_;
    if (i_ >= s_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A character beyond U+FFFF is written as two escapes. D83D and DE00 give 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. A half without its partner has no UTF-8 form and is an error,
        // not a replacement character.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            fail("lone leading surrogate in hex escape");
            return false;
          }
          i_ += 2;
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) {
            fail("lone leading surrogate in hex escape");
            return false;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail("lone trailing surrogate in hex escape");
          return false;
        }
        util::unicode::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: fail("invalid escape"); return false;
    }
  }
}

// Checks the JSON grammar by hand before converting, because from_chars would also take "01", "1."
// or "inf". Integers from 0 up to the 64-bit unsigned limit become U64, negative ones in signed
// range I64, and the rest F64. The caller has seen a "-" or a digit at i_.
bool TextReader::number(Number& n) {
  const std::size_t start = i_;
  bool neg = false;
  if (s_[i_] == '-') {
    neg = true;
    ++i_;
  }
  if (i_ >= s_.size()) {
    fail("EOF while parsing a value");
    return false;
  }
  const std::size_t int_start = i_;
  // A leading zero must be the whole integer part: "0.5" is fine, "01" is refused.
  if (s_[i_] == '0') {
    ++i_;
    if (i_ < s_.size() && is_digit(s_[i_])) {
      fail_peek("invalid number");
      return false;
    }
  } else if (is_digit(s_[i_])) {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  } else {
    fail_peek("invalid number");
    return false;
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= s_.size()) {
      fail("EOF while parsing a value");
      return false;
    }
    if (!is_digit(s_[i_])) {
      fail_peek("invalid number");
      return false;
    }
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  const std::size_t frac_end = i_;
  long long exp = 0;
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    bool exp_neg = false;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      exp_neg = s_[i_] == '-';
      ++i_;
    }
    if (i_ >= s_.size()) {
      fail("EOF while parsing a value");
      return false;
    }
    if (!is_digit(s_[i_])) {
      fail_peek("invalid number");
      return false;
    }
    while (i_ < s_.size() && is_digit(s_[i_])) {
      // Stops adding digits once the value reaches 100000000, so a very long exponent cannot
      // overflow; its digits are still consumed. Such an exponent is already far outside the range
      // of a double.
      if (exp < 100000000) exp = exp * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (exp_neg) exp = -exp;
  }

  if (!is_float) {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(s_.data() + int_start, s_.data() + int_end, u);
    (void)p;
    // An integer above 18446744073709551615 does not fit and falls through to the float
    // conversion, losing precision but not failing.
    if (ec == std::errc()) {
      if (!neg) {
        n.kind = Number::Kind::U64;
        n.u = u;
        return true;
      }
      // The magnitude 2^63 is valid only with a minus sign, and it has no positive int64 to
      // negate, so the minimum is assigned directly. -5 takes the other branch;
      // -9223372036854775809 becomes a float.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (u != 0 && u <= kMinMagnitude) {
        n.kind = Number::Kind::I64;
        n.i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
        return true;
      }
      // -0 and integers below the signed range are floats.
    }
  }

  double d = 0;
  // Starts at `start`, not `int_start`, so the minus sign is part of the conversion.
  auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, d);
  (void)p;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal exponent of the first
    // significant digit.
    long long magnitude;
    // `magnitude` is the power of ten for which the number, before its exponent, reads 0.DDD times
    // 10^magnitude. "1e400" has magnitude 1, and 1 + 400 > 0 is an overflow. "0.001e-400" has two
    // zeros after the point, so -2 - 400 is an underflow.
    std::string_view ip = s_.substr(int_start, int_end - int_start);
    std::size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long long>(ip.size() - nz);
    } else {
      std::string_view fp = frac_end > int_end ? s_.substr(int_end + 1, frac_end - int_end - 1) : std::string_view{};
      std::size_t fz = fp.find_first_not_of('0');
      magnitude = fz == std::string_view::npos ? 0 : -static_cast<long long>(fz);
    }
    // Too large is an error, while too small quietly becomes a zero that keeps its sign. Values
    // out of range lie so far from 1 that the sign of the sum is enough to tell them apart.
    if (magnitude + exp > 0) {
      fail("number out of range");
      return false;
    }
    d = neg ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    fail("invalid number");
    return false;
  }
  n.kind = Number::Kind::F64;
  n.d = d;
  return true;
}

// True with `more` set means an element is to be read next; true without it means the closing
// bracket was reached but not consumed. The caller sets `first` before the loop and passes the
// same variable each time, as it decides whether a comma is required.
bool TextReader::next_element(bool& first, bool& more) {
  int c = peek();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == -1) {
    fail_peek("EOF while parsing a list");
    return false;
  }
  if (!first) {
    if (c != ',') {
      fail_peek("expected `,` or `]`");
      return false;
    }
    ++i_;
    // Catches "[1,]" here, where it gets its own message; left to value it would be just an
    // unexpected byte. When the text ends after the comma, value reports it.
    if (peek() == ']') {
      fail_peek("trailing comma");
      return false;
    }
  }
  first = false;
  more = true;
  return true;
}

// Follows the same protocol as next_element and also reads the key, leaving the colon to colon().
bool TextReader::next_key(bool& first, bool& more, std::string& key) {
  int c = peek();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == -1) {
    fail_peek("EOF while parsing an object");
    return false;
  }
  if (!first) {
    if (c != ',') {
      fail_peek("expected `,` or `}`");
      return false;
    }
    ++i_;
    c = peek();
    if (c == '}') {
      fail_peek("trailing comma");
      return false;
    }
    // Tested apart from the quote check below, which would otherwise report a text cut off after a
    // comma as a wrong key.
    if (c == -1) {
      fail_peek("EOF while parsing a value");
      return false;
    }
  }
  if (c != '"') {
    fail_peek("key must be a string");
    return false;
  }
  first = false;
  more = true;
  key.clear();
  // Kept because string moves i_ past the key, and the duplicate-key error wants to point back at
  // its start. A nested object overwrites it, so it is valid only until the member's value is
  // read.
  key_at_ = i_;
  return string(key);
}

bool TextReader::colon() {
  int c = peek();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c == -1) fail_peek("EOF while parsing an object");
  else fail_peek("expected `:`");
  return false;
}

// Call it after the top-level value: "1 2" holds a valid value but is refused here.
bool TextReader::finish() {
  if (peek() == -1) return true;
  fail_peek("trailing characters");
  return false;
}

// Fills `out` in place. Scalars are assigned before their text is fully checked, so after a false
// return `out` is a leftover to be thrown away, as parse does.
bool TextReader::value(Value& out) {
  int c = peek();
  switch (c) {
    case -1: fail_peek("EOF while parsing a value"); return false;
    case 'n': out = nullptr; return literal("null");
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    // The string is decoded straight into the value's own storage, with no copy afterwards.
    case '"': out = Value::string_t(); return string(out.get_ref<Value::string_t&>());
    case '[': {
      if (!enter()) return false;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      bool first = true, more = false;
      for (;;) {
        if (!next_element(first, more)) return false;
        if (!more) break;
        // The slot is added first and then filled in place. The nested call does not touch `arr`,
        // so the reference to its last element stays good throughout.
        arr.emplace_back();
        if (!value(arr.back())) return false;
      }
      close();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      bool first = true, more = false;
      std::string key;
      for (;;) {
        if (!next_key(first, more, key)) return false;
        if (!more) break;
        if (!colon()) return false;
        // One look-up both finds and inserts. `key` may have been moved from afterwards, so the
        // error text takes the key from the entry.
        auto [it, inserted] = obj.try_emplace(std::move(key));
        if (!inserted) {
          if (options_.reject_duplicate_keys) {
            // Point at the opening quote of the second occurrence.
            fail_at("duplicate key `" + it->first + "`", key_at_ + 1);
            return false;
          }
          // The later of two equal keys wins.
          it->second = Value();
        }
        if (!value(it->second)) return false;
      }
      close();
      leave();
      return true;
    }
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!number(n)) return false;
    switch (n.kind) {
      case Number::Kind::U64: out = n.u; break;
      case Number::Kind::I64: out = n.i; break;
      case Number::Kind::F64: out = n.d; break;
    }
    return true;
  }
  fail_peek("expected value");
  return false;
}

// Names the next value for an error message. Scalars are read in full, so a malformed one is
// reported as a syntax error instead; a container is named from its bracket alone and stays
// unread, so its contents are not checked.
bool TextReader::describe_here(std::string& found) {
  int c = peek();
  switch (c) {
    case -1: fail_peek("EOF while parsing a value"); return false;
    case 'n': found = "null"; return literal("null");
    case 't': found = "boolean `true`"; return literal("true");
    case 'f': found = "boolean `false`"; return literal("false");
    case '"': {
      std::string s;
      if (!string(s)) return false;
      found = describe_string(s);
      return true;
    }
    case '[': found = "sequence"; return true;
    case '{': found = "map"; return true;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!number(n)) return false;
    found = describe_number(n);
    return true;
  }
  fail_peek("expected value");
  return false;
}

// A float goes through write_f64 and keeps its fraction: 1.0 reads "floating point `1.0`", not
// like the integer 1. Non-finite values are spelled out here because write_f64 would print null.
std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::U64:
      out = "integer `";
      write_u64(n.u, out);
      break;
    case Number::Kind::I64:
      out = "integer `";
      write_i64(n.i, out);
      break;
    case Number::Kind::F64:
      out = "floating point `";
      if (std::isfinite(n.d)) write_f64(n.d, out);
      else out += std::isnan(n.d) ? "NaN" : (n.d < 0 ? "-inf" : "inf");
      break;
  }
  out.push_back('`');
  return out;
}

std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

util::Result<Value, ParseError> parse_to_depth(std::string_view text, int max_depth) {
  TextReader r(text);
  r.set_max_depth(max_depth);
  Value v;
  // finish runs only after value succeeds, so trailing text never hides an earlier error.
  if (r.value(v) && r.finish()) return v;
  return util::unexpected(r.error());
}

}  // namespace detail

util::Result<Value, ParseError> parse(std::string_view text) { return parse(text, ParseOptions{}); }

util::Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  detail::TextReader r(text, options);
  Value v;
  if (r.value(v) && r.finish()) return v;
  return util::unexpected(r.error());
}

// Gives a built value the same wording that describe_here gives text, so both kinds of message
// read alike.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::string: return detail::describe_string(v.get_ref<const Value::string_t&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: {
      detail::Number n;
      if (v.is_number_float()) {
        n.kind = detail::Number::Kind::F64;
        n.d = v.get<double>();
      } else if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
        n.kind = detail::Number::Kind::U64;
        n.u = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
      } else {
        n.kind = detail::Number::Kind::I64;
        n.i = v.get<std::int64_t>();
      }
      return detail::describe_number(n);
    }
    default: return "null";
  }
}

// ---- writers ----------------------------------------------------------------

namespace {

// True when one of the eight bytes of `w` must be escaped: a control byte
// (below 0x20), '"' or '\\'. It may also answer true for a plain byte that
// follows one of those in the word, never false for a word holding one.
inline bool word_needs_escape(std::uint64_t w) {
  // Subtracting 0x20 from a byte sets its high bit when the byte is smaller: 0x0A gives 0xEA. The
  // `~w` drops bytes that had the bit already, so UTF-8 bytes pass. For the quote and the
  // backslash, the XOR makes a match zero and subtracting 1 does the same trick. A borrow can
  // spill into the next byte, so 0x20 after a control byte is flagged too.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t control = (w - 0x20 * kOnes) & ~w & kHigh;
  const std::uint64_t q = w ^ (0x22 * kOnes);
  const std::uint64_t b = w ^ (0x5C * kOnes);
  return (control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0;
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// `s` must not point into `out`, whose buffer may move. Text without escapes is appended in one
// piece at the end.
void write_escaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size());
  const char* const data = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Runs of plain bytes are skipped eight at a time and copied whole.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the word at any alignment; a cast pointer would not be allowed to.
      std::memcpy(&w, data + i, 8);
      if (word_needs_escape(w)) break;
      i += 8;
    }
    // Looks byte by byte through this word only, or through the tail of fewer than eight. If the
    // alarm was false, `i` reaches `stop` and the fast loop resumes behind it.
    const std::size_t stop = std::min(n, i + 8);
    while (i < stop && !needs_escape(static_cast<unsigned char>(data[i]))) ++i;
    if (i == stop) continue;
    const auto c = static_cast<unsigned char>(data[i]);
    out.append(data + start, i - start);
    // Moves past the escaped byte, so the next run does not copy it again.
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(data + start, n - start);
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  write_escaped(s, out);
  out.push_back('"');
}

void write_u64(std::uint64_t n, std::string& out) {
  // The largest value has 20 digits, so the conversion cannot run out of room and its error code
  // can be ignored.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, p);
}

void write_i64(std::int64_t n, std::string& out) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, p);
}

namespace {

// The shortest decimal that reads back as a finite, non-zero double: its
// significant digits (no trailing zeros) and `point`, the number of digits
// before the decimal point (the value is 0.DIGITS times 10^point).
struct ShortestDecimal {
  char digits[20];
  int count = 0;
  int point = 0;
};

// Takes a positive, finite value; the callers deal with sign and zero first. 1234.5 prints as
// 1.2345e+03, which gives the digits 12345 and point 3 + 1 = 4, that is 0.12345 times 10^4. 100
// gives the single digit 1 and point 3.
ShortestDecimal shortest_decimal(double magnitude) {
  ShortestDecimal dec;
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  while (p < end && *p != 'e') {
    if (*p != '.') dec.digits[dec.count++] = *p;
    ++p;
  }
  int e10 = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus sign is left for it to
  // read.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e10);
  dec.point = e10 + 1;
  return dec;
}

}  // namespace

// Floats keep a mark of their kind, a ".0", a fraction or an exponent, so that reading the text
// back gives a float again and not an integer. Infinities and NaN have no JSON form and become
// null.
void write_f64(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  if (d < 0) out.push_back('-');
  // Laid out as plain decimals for numbers from 1e-5 up to below 1e16,
  // scientific (1e300, 1.5e-7) beyond.
  const ShortestDecimal dec = shortest_decimal(std::fabs(d));
  const char* digits = dec.digits;
  const int n = dec.count;
  const int kk = dec.point;  // digits before the decimal point
  const int k = kk - n;      // exponent of the last digit
  // A whole number: 1e15 has one digit and point 16, so 15 zeros and ".0" follow. 1e16 has point
  // 17 and goes to the scientific branch.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    // One digit stands before the decimal point here, where `point` counts from 0.DIGITS, hence
    // the minus one.
    write_i64(kk - 1, out);
  }
}

// Follows ECMAScript's number-to-string layout, which the canonical form uses: no ".0", plain
// digits up to 21 places, and a signed exponent. 1e20 is written out in full, 1e21 becomes 1e+21,
// 0.000001 stays plain and 1e-7 does not. On false nothing has been appended.
bool write_ecmascript_number(double d, std::string& out) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {  // -0 too
    out.push_back('0');
    return true;
  }
  if (d < 0) out.push_back('-');
  const ShortestDecimal dec = shortest_decimal(std::fabs(d));
  const char* digits = dec.digits;
  // Mind the names: here `k` is the digit count and `n` the decimal point, while in write_f64 `n`
  // is the count.
  const int k = dec.count;
  const int n = dec.point;
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0 && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (n > -6 && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    write_i64(n - 1 < 0 ? 1 - n : n - 1, out);
  }
  return true;
}

namespace {

// Cannot fail: kinds without a JSON form are written as null. Members come out in the order the
// object holds them.
void compact(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_unsigned: write_u64(v.get<std::uint64_t>(), out); return;
    case Value::value_t::number_integer: write_i64(v.get<std::int64_t>(), out); return;
    case Value::value_t::number_float: write_f64(v.get<double>(), out); return;
    case Value::value_t::string: write_string(v.get_ref<const Value::string_t&>(), out); return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        compact(e, out);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(k, out);
        out.push_back(':');
        compact(e, out);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

// `indent` is the level of the line on which `v` begins, and the caller has already written that
// line's start. Scalars and empty containers go to compact, so an empty array stays [] on one
// line.
void pretty(const Value& v, std::string& out, std::size_t indent) {
  // render in edit.cpp halves the leading spaces to count levels, so the two spaces per level must
  // change in both places or in neither.
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_ref<const Value::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      pretty(e, out, indent + 1);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      write_string(k, out);
      out += ": ";
      pretty(e, out, indent + 1);
    }
    newline(indent);
    out.push_back('}');
  } else {
    compact(v, out);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) { compact(v, out); }

std::string to_compact(const Value& v) {
  std::string out;
  out.reserve(128);
  compact(v, out);
  return out;
}

void write_pretty(const Value& v, std::string& out) { pretty(v, out, 0); }

std::string to_pretty(const Value& v) {
  std::string out;
  pretty(v, out, 0);
  return out;
}

// Works on the text without parsing it, so numbers keep their spelling and members their order. It
// expects valid compact JSON: white space between tokens would be copied along with the new
// layout.
std::string pretty_from_compact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  const std::size_t n = compact.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Finds the closing quote, jumping over escaped characters, so that brackets, commas and
        // colons inside a string are not taken for structure. The copy below is cut to the text's
        // end in case the quote is missing.
        std::size_t j = i + 1;
        while (j < n && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.substr(i, std::min(j, n - 1) + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // Only the very next byte is compared, which is enough in compact text: {} and [] stay on
        // one line.
        if (i + 1 < n && compact[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // An unmatched closing bracket must not wrap the unsigned depth round to a huge
        // indentation.
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ---- canonical form -----------------------------------------------------------

namespace {

// Integers of at most 2^53 in magnitude are exact doubles whose shortest form
// is their own digits, so they skip the float conversion.
constexpr std::uint64_t kExactDoubleLimit = std::uint64_t{1} << 53;

// Byte order of UTF-8 keys is code point order; UTF-16 code unit order
// differs from it only where a character beyond U+FFFF (four UTF-8 bytes,
// lead byte F0 to F4) meets one from U+E000 to U+FFFF.
bool needs_utf16_order(const Value::object_t& obj) {
  // One such key is enough to choose the sorted path, even if it meets no key it would swap with;
  // sorting then only costs time.
  for (const auto& [k, e] : obj) {
    (void)e;
    for (unsigned char c : k)
      if (c >= 0xF0) return true;
  }
  return false;
}

// U+1F600 less 0x10000 is 0xF600; its upper bits give D83D and its lower ten DE00. No character
// needs more units than it has bytes, so the reservation is an upper bound.
std::u16string utf16_units(std::string_view s) {
  std::u16string units;
  units.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = util::unicode::decode_next(s, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

// Null on success, else the failure text.
const char* canonical(const Value& v, std::string& out) {
  // The first failure ends the whole walk and leaves a partial text in `out`, which
  // write_canonical cuts off again.
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return nullptr;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return nullptr;
    case Value::value_t::string: write_string(v.get_ref<const Value::string_t&>(), out); return nullptr;
    case Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Above the limit the integer is rounded to a double first: 9007199254740993 is written as
      // 9007199254740992, so neighbouring large integers can share one canonical form.
      if (u <= kExactDoubleLimit) write_u64(u, out);
      else (void)write_ecmascript_number(static_cast<double>(u), out);
      return nullptr;
    }
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // The limit is made signed before it is negated; negating the unsigned constant would wrap
      // to a huge positive number.
      if (i >= -static_cast<std::int64_t>(kExactDoubleLimit) && i <= static_cast<std::int64_t>(kExactDoubleLimit))
        write_i64(i, out);
      else (void)write_ecmascript_number(static_cast<double>(i), out);
      return nullptr;
    }
    case Value::value_t::number_float:
      // The text travels on as a C string, so the constant must end in a null character.
      return write_ecmascript_number(v.get<double>(), out) ? nullptr : kCanonicalNonFinite.data();
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (const char* err = canonical(e, out)) return err;
      }
      out.push_back(']');
      return nullptr;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      out.push_back('{');
      bool first = true;
      // Both orders below write through this one function, so commas and error handling are the
      // same for each.
      auto member = [&](const std::string& k, const Value& e) {
        if (!first) out.push_back(',');
        first = false;
        write_string(k, out);
        out.push_back(':');
        return canonical(e, out);
      };
      if (!needs_utf16_order(obj)) {
        for (const auto& [k, e] : obj)
          if (const char* err = member(k, e)) return err;
      } else {
        // Ties of the unit sequences (ill-formed bytes read as U+FFFD) are
        // broken by the bytes, so the order is total.
        std::vector<std::pair<std::u16string, const Value::object_t::value_type*>> order;
        order.reserve(obj.size());
        for (const auto& m : obj) order.emplace_back(utf16_units(m.first), &m);
        // U+FF01 comes before U+1F600 by bytes (EF against F0), but after it by units (FF01
        // against D83D).
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
          if (a.first != b.first) return a.first < b.first;
          return a.second->first < b.second->first;
        });
        for (const auto& [units, m] : order)
          if (const char* err = member(m->first, m->second)) return err;
      }
      out.push_back('}');
      return nullptr;
    }
    default: return "binary and discarded values have no JSON form";
  }
}

}  // namespace

// All or nothing: on failure `out` is cut back to its earlier length, so text the caller had
// already put there is kept.
util::Result<void, std::string> write_canonical(const Value& v, std::string& out) {
  const std::size_t size = out.size();
  if (const char* err = canonical(v, out)) {
    out.resize(size);
    return util::unexpected(std::string(err));
  }
  return {};
}

util::Result<std::string, std::string> to_canonical(const Value& v) {
  std::string out;
  out.reserve(128);
  if (auto r = write_canonical(v, out); !r) return util::unexpected(r.error());
  return out;
}

// Null means that `v` is no object or has no such member; a member holding null gives a real
// pointer. The pointer leads into `v` and lasts only as long as that member does.
const Value* member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// A missing member, one of another type and an empty string all give an empty result; use member
// where the difference matters.
std::string text_member(const Value& v, std::string_view name) {
  const Value* m = member(v, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace zentu::json
