/*
 * Turns a cache entry into compact JSON and reads it back, with the binary answer carried as
 * base64. Writing appends straight to the caller's buffer: the text members are checked as UTF-8
 * first, then the members go out in a fixed order. Reading makes one forward pass with a single
 * position over the input, copies each known member into the entry as it is met, and stops at the
 * first error. The helpers that return bool leave their error in a shared slot, which the
 * top-level read hands on, so a false result must be passed up at once.
 */
#include "cache/entry.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "json/json.hpp"
#include "util/unicode.hpp"

namespace zentu::cache::entry {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet bytes, 0xFF for everything else ('=' included).
constexpr std::array<std::uint8_t, 256> make_b64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  // Alphabet values stay below 64, so bit 0x80 is set only in the 0xFF filler; base64_decode
  // relies on that to spot a bad byte after OR-ing many lookups together.
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
  return t;
}
constexpr auto kB64Rev = make_b64_table();

void write_json_string(std::string_view s, std::string& out) { json::write_string(s, out); }

// A strict reader for exactly this record. It reads straight from the text so
// that a repeated member can be refused and the large RawSSE string needs no
// intermediate JSON value.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads the whole text as one object and returns the first error met. The three required members
  // are checked after the closing brace, and anything but whitespace behind that brace is refused.
  util::Result<Entry, EntryError> read_entry() {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    if (peek() != '{') {
      std::string found;
      // On a malformed value describe_value has already filled err_ with the syntax error, which
      // takes precedence over the type mismatch.
      if (!describe_value(found)) return util::unexpected(err_);
      return fail_at("invalid type: " + found + ", expected struct Entry", start_);
    }
    ++pos_;
    Entry e;
    bool have_key = false, have_raw = false, have_model = false, have_created = false;
    skip_ws();
    if (!eof() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        // The empty object was handled before the loop, so a '}' in this place can only follow a
        // comma.
        if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
        std::string_view name;
        if (!read_string(name_scratch_, name)) return util::unexpected(err_);
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        skip_ws();
        if (eof()) return fail("EOF while parsing a value");

        if (name == "Key" || name == "Model") {
          bool& seen = name == "Key" ? have_key : have_model;
          // The check comes before the value is read, so the error points at the start of the
          // second value, even when that value is malformed too.
          if (seen) return fail_at("duplicate field `" + std::string(name) + "`", pos_);
          seen = true;
          std::string_view v;
          if (!read_typed_string(v)) return util::unexpected(err_);
          (name == "Key" ? e.key : e.model).assign(v);
        } else if (name == "RawSSE") {
          if (have_raw) return fail_at("duplicate field `RawSSE`", pos_);
          have_raw = true;
          std::string_view v;
          // Reading the string moves pos_ past it, so the start is kept for the error. A base64
          // failure is thus placed at the opening quote, while the offset inside its message
          // counts from the first character of the string.
          const std::size_t at = pos_;
          // The base64 decoder refuses every non-alphabet byte itself.
          if (!read_typed_string(v, false)) return util::unexpected(err_);
          auto bytes = base64_decode(v);
          if (!bytes) return fail_at(std::move(bytes.error()), at);
          e.raw_sse = std::move(*bytes);
        } else if (name == "CreatedAt") {
          if (have_created) return fail_at("duplicate field `CreatedAt`", pos_);
          have_created = true;
          // Without this member the entry keeps the default of 0; no presence check follows the
          // loop for it.
          if (!read_i64(e.created_at)) return util::unexpected(err_);
        } else {
          // Unknown members must still be well-formed JSON. Their names are not remembered, so a
          // repeated unknown member passes.
          if (!skip_value(1)) return util::unexpected(err_);
        }

        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail("expected `,` or `}`");
      }
    }
    if (!have_key) return fail_at("missing field `Key`", pos_ - 1);
    if (!have_raw) return fail_at("missing field `RawSSE`", pos_ - 1);
    if (!have_model) return fail_at("missing field `Model`", pos_ - 1);
    skip_ws();
    if (!eof()) return fail("trailing characters");
    return e;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  // Has no bounds check: callers must have ruled out eof() first.
  char peek() const { return s_[pos_]; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }

  EntryError make_error(std::string msg, std::size_t at) const {
    if (at > s_.size()) at = s_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    // Columns count bytes from 1 and point at the offending byte; at the end
    // of the input they point at the last byte.
    std::size_t column = at < s_.size() ? at - line_start + 1 : at - line_start;
    return EntryError{std::move(msg), line, column};
  }
  util::Unexpected<EntryError> fail(std::string msg) { return fail_at(std::move(msg), pos_); }
  util::Unexpected<EntryError> fail_at(std::string msg, std::size_t at) {
    return util::unexpected(make_error(std::move(msg), at));
  }
  bool set_err(std::string msg) { return set_err_at(std::move(msg), pos_); }
  bool set_err_at(std::string msg, std::size_t at) {
    err_ = make_error(std::move(msg), at);
    return false;
  }

  // Reads four hex digits at `at` without moving pos_, so the caller advances only after success.
  // On failure v may hold a partial value and must not be used.
  static bool hex4(std::string_view s, std::size_t at, std::uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = s[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // At a '"'. `out` views the input when the string has no escapes, else
  // `scratch`.
  bool read_string(std::string& scratch, std::string_view& out, bool validate_utf8 = true) {
    // Kept because the UTF-8 check runs after pos_ has moved on; such an error is reported at the
    // opening quote.
    const std::size_t open = pos_;
    ++pos_;
    // Fast path: find the closing quote, then check the span for escapes and
    // control characters in one branch-free pass.
    std::size_t i = s_.size();
    // The first quote ends the string only if no backslash comes before it, since it might be an
    // escaped one. The scan of the span therefore decides whether this quote can be trusted as the
    // end; a control character also sends the string to the slow path, which reports its exact
    // position.
    if (const void* q = std::memchr(s_.data() + pos_, '"', s_.size() - pos_)) {
      const auto* b = reinterpret_cast<const unsigned char*>(s_.data() + pos_);
      const auto* e = static_cast<const unsigned char*>(q);
      unsigned special = 0;
      for (const unsigned char* c = b; c < e; ++c) special |= static_cast<unsigned>((*c == '\\') | (*c < 0x20));
      if (special == 0) {
        out = s_.substr(pos_, static_cast<std::size_t>(e - b));
        pos_ += out.size() + 1;
        if (validate_utf8 && !util::unicode::is_valid_utf8(out)) return set_err_at("invalid unicode code point", open);
        return true;
      }
      // This scan needs no bounds test: the span before the quote is known to hold a backslash or
      // control character, which stops it.
      i = pos_;
      while (s_[i] != '\\' && static_cast<unsigned char>(s_[i]) >= 0x20) ++i;
    } else {
      i = pos_;
      while (i < s_.size() && s_[i] != '\\' && static_cast<unsigned char>(s_[i]) >= 0x20) ++i;
      // With no quote left, a text without escapes or control characters is simply unterminated.
      // Otherwise the slow path runs, so that a bad escape or control character is reported ahead
      // of the missing quote.
      if (i >= s_.size()) {
        pos_ = s_.size();
        return set_err("EOF while parsing a string");
      }
    }
    // Copies the plain run before the first special byte in one go. assign also discards what an
    // earlier string left in the scratch buffer.
    scratch.assign(s_.data() + pos_, i - pos_);
    pos_ = i;
    for (;;) {
      if (eof()) return set_err("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return set_err("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        scratch.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (eof()) return set_err("EOF while parsing a string");
      // pos_ now stands behind the escape letter, which is why the default case reports at pos_ -
      // 1.
      const char esc = s_[pos_++];
      switch (esc) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(s_, pos_, cp)) return set_err("invalid escape");
          pos_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_err("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u' || !hex4(s_, pos_ + 2, lo) ||
                lo < 0xDC00 || lo > 0xDFFF)
              return set_err("unexpected end of hex escape");
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          util::unicode::append_utf8(scratch, static_cast<char32_t>(cp));
          break;
        }
        default: return set_err_at("invalid escape", pos_ - 1);
      }
    }
    // Bytes copied from the input may be malformed, so the finished string is checked as a whole,
    // as on the fast path.
    if (validate_utf8 && !util::unicode::is_valid_utf8(scratch)) return set_err_at("invalid unicode code point", open);
    // The view stays good only until the same scratch buffer is used again, so callers copy or
    // decode it before reading on.
    out = scratch;
    return true;
  }

  bool read_typed_string(std::string_view& out, bool validate_utf8 = true) {
    if (peek() != '"') {
      std::string found;
      // describe_value consumes scalar values to quote them, so the position is saved to keep the
      // error at the start of the value.
      const std::size_t at = pos_;
      if (!describe_value(found)) return false;
      return set_err_at("invalid type: " + found + ", expected a string", at);
    }
    return read_string(value_scratch_, out, validate_utf8);
  }

  // Scans a number; on success [start_, pos_) holds it.
  bool scan_number(bool& integral) {
    start_ = pos_;
    integral = true;
    if (peek() == '-') ++pos_;
    auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) return set_err("invalid number");
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then fails
    // on the 1 because it expects a comma or a closing bracket.
    if (peek() == '0') ++pos_;
    else
      while (digit()) ++pos_;
    if (!eof() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return set_err("invalid number");
      while (digit()) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return set_err("invalid number");
      while (digit()) ++pos_;
    }
    return true;
  }

  bool read_i64(std::int64_t& out) {
    const char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      std::string found;
      const std::size_t at = pos_;
      if (!describe_value(found)) return false;
      return set_err_at("invalid type: " + found + ", expected i64", at);
    }
    bool integral;
    if (!scan_number(integral)) return false;
    const std::string_view text = s_.substr(start_, pos_ - start_);
    // Any fraction or exponent rules the number out, even when its value is whole: 1.0 and 1e3 are
    // both refused.
    if (!integral) return set_err_at("invalid type: floating point `" + std::string(text) + "`, expected i64", start_);
    const bool neg = text[0] == '-';
    // Accumulate the magnitude in unsigned 64 bits, noting overflow.
    std::uint64_t mag = 0;
    bool overflow = false;
    for (std::size_t i = neg ? 1 : 0; i < text.size(); ++i) {
      const auto d = static_cast<std::uint64_t>(text[i] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. The limit is
      // 18446744073709551615, so at a magnitude of 1844674407370955161 a next digit of 5 still
      // fits and 6 does not.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!overflow && !neg && mag <= kMax) {
      out = static_cast<std::int64_t>(mag);
      return true;
    }
    if (!overflow && neg && mag <= kMax + 1) {
      // The lowest value has magnitude 9223372036854775808, one more than the largest positive
      // value, so it cannot be made by negating a signed number and is returned directly.
      out = mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
      return true;
    }
    // Positive numbers from 9223372036854775808 up to the unsigned 64-bit limit are reported as
    // integers out of range. Larger ones, and negatives below the signed minimum, are described as
    // floating point instead.
    if (!overflow && !neg)
      return set_err_at("invalid value: integer `" + std::string(text) + "`, expected i64", start_);
    return set_err_at("invalid type: floating point `" + std::string(text) + "`, expected i64", start_);
  }

  bool expect_literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) {
      // Report at the first differing byte, or at the end.
      std::size_t i = 0;
      while (pos_ + i < s_.size() && i < lit.size() && s_[pos_ + i] == lit[i]) ++i;
      // Moving pos_ to the mismatch places the error and tells the two cases apart: "nul" at the
      // end of the text is an EOF, while "nulx" fails at the x.
      pos_ += i;
      return set_err(eof() ? "EOF while parsing a value" : "expected ident");
    }
    pos_ += lit.size();
    return true;
  }

  // Skips one value whose container sits at `depth` levels (the entry object
  // is level 1).
  bool skip_value(int depth) {
    if (eof()) return set_err("EOF while parsing a value");
    const char c = peek();
    switch (c) {
      case '"': {
        std::string_view ignored;
        // Skipped strings are still checked for escapes, control characters and UTF-8.
        return read_string(value_scratch_, ignored);
      }
      case 't': return expect_literal("true");
      case 'f': return expect_literal("false");
      case 'n': return expect_literal("null");
      case '[':
      case '{': {
        // Bounds the recursion, and with it the stack used by hostile or broken input. An unknown
        // member's value starts at depth 1, so 126 nested arrays pass and the 127th is refused.
        // Scalars do not count.
        if (depth + 1 >= 128) return set_err("recursion limit exceeded");
        const bool obj = c == '{';
        const char close = obj ? '}' : ']';
        ++pos_;
        skip_ws();
        if (!eof() && peek() == close) {
          ++pos_;
          return true;
        }
        for (;;) {
          skip_ws();
          if (eof()) return set_err(obj ? "EOF while parsing an object" : "EOF while parsing a list");
          if (obj) {
            if (peek() != '"') return set_err(peek() == '}' ? "trailing comma" : "key must be a string");
            std::string_view ignored;
            if (!read_string(value_scratch_, ignored)) return false;
            skip_ws();
            if (eof()) return set_err("EOF while parsing an object");
            if (peek() != ':') return set_err("expected `:`");
            ++pos_;
            skip_ws();
          } else if (peek() == ']') {
            return set_err("trailing comma");
          }
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (eof()) return set_err(obj ? "EOF while parsing an object" : "EOF while parsing a list");
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == close) {
            ++pos_;
            return true;
          }
          return set_err(obj ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool integral;
          return scan_number(integral);
        }
        return set_err("expected value");
      }
    }
  }

  // The reader's description of the value at pos_ for a type mismatch; the
  // value must itself be well formed. Sets start_ to where it begins.
  bool describe_value(std::string& found) {
    start_ = pos_;
    const std::size_t at = pos_;
    const char c = peek();
    if (c == '"') {
      std::string_view v;
      if (!read_string(value_scratch_, v)) return false;
      found = "string \"" + std::string(v) + "\"";
    } else if (c == '{' || c == '[') {
      found = c == '{' ? "map" : "sequence";
    } else if (c == 't' || c == 'f') {
      if (!skip_value(1)) return false;
      found = c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == 'n') {
      if (!skip_value(1)) return false;
      found = "null";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral;
      if (!scan_number(integral)) return false;
      found = std::string(integral ? "integer `" : "floating point `") + std::string(s_.substr(at, pos_ - at)) + "`";
    } else {
      return set_err("expected value");
    }
    start_ = at;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  // Holds the error behind a false result from the bool helpers; it means nothing after a true
  // one.
  EntryError err_;
  // Separate from value_scratch_ because read_entry compares the member name again after reading
  // its value. With one shared buffer, a name written with escapes would be overwritten by then.
  std::string name_scratch_;
  std::string value_scratch_;
};

}  // namespace

std::int64_t now_unix_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string EntryError::to_string() const {
  // The UTF-8 failure of write_json has no place in a text, so it prints its message alone.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void base64_encode(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t base = out.size();
  // Grows the buffer once to the exact final size, behind what it already holds: 4 bytes need (4 +
  // 2) / 3 = 2 groups, thus 8 characters.
  out.resize(base + (n + 2) / 3 * 4);
  char* o = out.data() + base;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46
    // and gives "TWFu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  // Left-over bytes are filled up with zero bits, which base64_decode insists on. A lone "M"
  // becomes "TQ==", and "Ma" becomes "TWE=".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = '=';
  }
}

util::Result<std::string, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Padding: at most two '=' and only at the very end.
  std::size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') pad = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  // Splits the symbols without padding into whole quads and a tail. "TWE=" has three symbols, so
  // full is 0, rest is 3 and two bytes come out.
  const std::size_t data_len = n - pad;
  const std::size_t rest = data_len % 4;
  const std::size_t full = data_len - rest;

  std::string out;
  out.resize(full / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  char* o = out.data();
  // Decode whole quads; any byte outside the alphabet ('=' included) sets the
  // high bit of `bad`, and is located only on that error path.
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint32_t a = kB64Rev[p[i]], b = kB64Rev[p[i + 1]], c = kB64Rev[p[i + 2]], d = kB64Rev[p[i + 3]];
    // Bad symbols are only collected here; the bytes they yield are garbage, but the check after
    // the loops discards the output.
    bad |= a | b | c | d;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  for (std::size_t i = full; i < data_len; ++i) bad |= kB64Rev[p[i]];
  if (bad & 0x80) {
    // Runs before the length checks, so a foreign byte is named even when the length is wrong too.
    // For "T===" at most two '=' count as padding, and the one at offset 1 is reported as symbol
    // 61.
    for (std::size_t i = 0; i < data_len; ++i)
      if (kB64Rev[p[i]] == 0xFF)
        return util::unexpected("Invalid symbol " + std::to_string(p[i]) + ", offset " + std::to_string(i) + ".");
  }
  // A single symbol beyond whole quads holds only 6 bits and can never form a byte, so "TWFuT" has
  // a bad length. "TWE" would decode but lacks its '=', hence the padding error.
  if (n % 4 != 0) {
    if (rest == 1) return util::unexpected(std::string("Invalid input length."));
    return util::unexpected(std::string("Invalid padding"));
  }
  if (rest == 2) {
    const std::uint32_t last = kB64Rev[p[full + 1]];
    // Two symbols carry 12 bits for one byte, so the low four must be zero. "TQ==" ends in 16 and
    // passes; "TR==" ends in 17 and is refused, so that each byte string has a single encoding.
    if (last & 0x0F)
      return util::unexpected("Invalid last symbol " + std::to_string(p[full + 1]) + ", offset " +
                              std::to_string(full + 1) + ".");
    *o++ = static_cast<char>((std::uint32_t{kB64Rev[p[full]]} << 2) | (last >> 4));
  } else if (rest == 3) {
    const std::uint32_t last = kB64Rev[p[full + 2]];
    // Three symbols carry 18 bits for two bytes, leaving two that must be zero: "TWE=" passes,
    // "TWF=" does not.
    if (last & 0x03)
      return util::unexpected("Invalid last symbol " + std::to_string(p[full + 2]) + ", offset " +
                              std::to_string(full + 2) + ".");
    const std::uint32_t v =
        (std::uint32_t{kB64Rev[p[full]]} << 18) | (std::uint32_t{kB64Rev[p[full + 1]]} << 12) | (last << 6);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
  }
  return out;
}

util::Result<void, EntryError> write_json(const Entry& e, std::string& out) {
  // Checked before anything is appended, so a failure leaves `out` as it was.
  if (!util::unicode::is_valid_utf8(e.key) || !util::unicode::is_valid_utf8(e.model))
    return util::unexpected(EntryError{"entry text is not valid UTF-8", 0, 0});
  // An estimate to avoid regrowth: escapes in the key or model can make the text longer, and the
  // string then grows as usual.
  out.reserve(out.size() + 48 + e.key.size() + e.model.size() + (e.raw_sse.size() + 2) / 3 * 4);
  out += "{\"Key\":";
  write_json_string(e.key, out);
  // The quotes are written by hand because the base64 alphabet has no character that JSON must
  // escape. It also lets read_string take its fast path on this large member.
  out += ",\"RawSSE\":\"";
  base64_encode(e.raw_sse, out);
  out += "\",\"Model\":";
  write_json_string(e.model, out);
  out += ",\"CreatedAt\":";
  out += std::to_string(e.created_at);
  out.push_back('}');
  return {};
}

util::Result<std::string, EntryError> to_json(const Entry& e) {
  std::string out;
  out.reserve(128);
  auto r = write_json(e, out);
  if (!r) return util::unexpected(r.error());
  return out;
}

// The reader's views into `text` end with it; the returned Entry owns copies of its strings.
util::Result<Entry, EntryError> from_json(std::string_view text) { return Reader(text).read_entry(); }

}  // namespace zentu::cache::entry
