/*
 * Reads JSON-RPC messages strictly, recovers an id from text the strict reader refuses, and turns
 * ids into lookup keys. read_message parses the whole line, while plain_id runs an IdScanner, a
 * byte-wise state machine that parses only the id's own bytes. id_key keeps strings and numbers
 * apart; reply_key folds together ids that JavaScript's Number() reads as one value and falls back
 * to id_key for the rest.
 */
#include "mcp/rpc.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include "schema/validate.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp {

util::Result<RpcMessage, std::string> read_message(std::string_view line) {
  auto parsed = zentu_schema::validate::parse_json_rejecting_duplicates(line);
  if (!parsed) return util::unexpected(parsed.error().display());
  RpcMessage m;
  m.value = std::move(*parsed);
  // A message that is not an object, such as a batch array, still succeeds, with no method or id
  // taken from it.
  if (m.value.is_object()) {
    if (auto it = m.value.find("method"); it != m.value.end() && it->is_string()) m.method = it->get<std::string>();
    if (auto it = m.value.find("id"); it != m.value.end()) m.id = *it;
  }
  return m;
}

std::optional<RpcMessage> parse_message(std::string_view line) {
  auto m = read_message(line);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Progress lives in members, so a message may be fed in pieces cut anywhere, even inside a string
// or an escape. Only names at depth 1 count, so an id inside params is passed over. Scanning stops
// for good at the object's closing brace.
void IdScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (state_ == State::Done || state_ == State::NotObject) return;
    if (state_ == State::Start) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') {
        state_ = State::NotObject;
        return;
      }
      state_ = State::Inside;
      depth_ = 1;
      expect_key_ = true;
      continue;
    }
    // The byte is stored before it is known to end the value, so the branches that end a bare
    // scalar pop it again: in {"id":7,"a":1} the capture becomes "7," and is cut back to "7". A
    // value longer than kMaxId is not reported cut short.
    if (capturing_) {
      if (capture_.size() < kMaxId) capture_.push_back(c);
      else capture_overflow_ = true;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (reading_key_) {
          reading_key_ = false;
          key_is_id_ = key_ == "id";
        } else if (capturing_ && capture_depth_ == 0) {
          capturing_ = false;
          if (!capture_overflow_) found_ = capture_;
        }
      } else if (reading_key_ && key_.size() < 4) {
        // Four characters are enough to tell "id" from a longer name, so key_ stays small however
        // long the name runs.
        key_.push_back(c);
      } else if (reading_key_) {
        key_ = "long";
      }
      if (reading_key_ && escape_) key_ = "long";  // an escaped name is not read
      continue;
    }
    const bool top = depth_ == 1;
    switch (c) {
      case '"':
        in_string_ = true;
        if (top && expect_key_) {
          reading_key_ = true;
          key_.clear();
        } else if (top && key_is_id_ && !capturing_) {
          capturing_ = true;
          capture_overflow_ = false;
          capture_depth_ = 0;
          capture_.assign(1, c);
        }
        break;
      case '{':
      case '[':
        if (top && key_is_id_ && !capturing_) {
          capturing_ = true;
          capture_overflow_ = false;
          capture_depth_ = 0;
          capture_.assign(1, c);
        }
        if (capturing_) ++capture_depth_;
        ++depth_;
        break;
      case '}':
      case ']':
        --depth_;
        // For a bare scalar capture_depth_ is already 0, so this decrement misses 0 and the
        // end-of-object branch below finishes the capture.
        if (capturing_ && --capture_depth_ == 0) {
          capturing_ = false;
          if (!capture_overflow_) found_ = capture_;
        }
        if (depth_ == 0) {
          if (capturing_) {  // a scalar id ends with the object
            capture_.pop_back();
            capturing_ = false;
            if (!capture_overflow_) found_ = capture_;
          }
          state_ = State::Done;
          return;
        }
        break;
      case ':':
        if (top) expect_key_ = false;
        break;
      case ',':
        if (top) {
          if (capturing_) {
            capture_.pop_back();
            capturing_ = false;
            if (!capture_overflow_) found_ = capture_;
          }
          expect_key_ = true;
          key_is_id_ = false;
        }
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        if (top && capturing_ && capture_depth_ == 0) {
          capture_.pop_back();
          capturing_ = false;
          if (!capture_overflow_) found_ = capture_;
        }
        break;
      default:
        if (top && key_is_id_ && !expect_key_ && !capturing_) {
          capturing_ = true;
          capture_overflow_ = false;
          capture_depth_ = 0;
          capture_.assign(1, c);
        }
        break;
    }
  }
}

// The bytes were cut out by position, not checked, so this parse decides: a captured nul gives
// none.
std::optional<json::Value> IdScanner::id() const {
  if (!found_) return std::nullopt;
  auto v = json::parse(*found_);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The line need not be complete: {"id":7, yields 7 because the comma ended the value, while
// {"id":7 yields none.
std::optional<json::Value> plain_id(std::string_view line) {
  IdScanner scan;
  scan.feed(line);
  return scan.id();
}

// The prefix keeps the string "7" (s:7) apart from the number 7 (n:7); null becomes v:null.
std::string id_key(const json::Value& id) {
  if (id.is_string()) return "s:" + id.get_ref<const std::string&>();
  return (id.is_number() ? "n:" : "v:") + json::to_compact(id);
}

namespace {

// White space and line terminators as JavaScript trims them before reading
// a number (not U+0085, which Unicode counts as white space).
bool js_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Both passes decode forward, since a space may span several bytes. The text must be valid UTF-8,
// which js_number checks first.
std::string_view js_trim(std::string_view s) {
  auto first_kept = [&](std::size_t from) {
    std::size_t pos = from;
    while (pos < s.size()) {
      std::size_t next = pos;
      if (!js_space(util::unicode::decode_next(s, next))) break;
      pos = next;
    }
    return pos;
  };
  std::size_t begin = first_kept(0);
  // From the back: find the last character that is not a space.
  std::size_t end = begin, pos = begin;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!js_space(util::unicode::decode_next(s, next))) end = next;
    pos = next;
  }
  return s.substr(begin, end - begin);
}

bool digits_in_base(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return false;
  }
  return true;
}

// Needs digits_in_base to have passed. The sum is a double, so a very long run of digits can reach
// infinity, which js_number turns down.
double value_in_base(std::string_view s, int base) {
  double v = 0;
  for (char c : s) {
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
  }
  return v;
}

// Digits, an optional fraction and an optional exponent, with at least one
// digit before the exponent: the decimal form after an optional sign.
bool decimal_form(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while a lone point
  // fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// What JavaScript's Number() gives for a string, when that is finite.
std::optional<double> js_number(std::string_view text) {
  if (!util::unicode::is_valid_utf8(text)) return std::nullopt;
  std::string_view s = js_trim(text);
  if (s.empty()) return 0.0;
  // A base prefix takes no sign: "0x10" gives 16 here, but "-0x10" skips this branch and fails
  // decimal_form, as Number() gives NaN for it.
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    const int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base != 0) {
      if (!digits_in_base(s.substr(2), base)) return std::nullopt;
      double v = value_in_base(s.substr(2), base);
      return std::isfinite(v) ? std::optional(v) : std::nullopt;
    }
  }
  std::string_view body = s;
  // The sign comes off for the form check only; strtod_l reads it. The check must come first,
  // because strtod also accepts inf, nan and hexadecimal and stops quietly at trailing text.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (!decimal_form(body)) return std::nullopt;  // "Infinity" is not finite either
  // The C locale's reading is correctly rounded, like JavaScript's.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(s);
  const double v = ::strtod_l(copy.c_str(), nullptr, c_locale);
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

}  // namespace

// The ids 7, 7.0, "7" and "0x7" all give n:7 and an empty string gives n:0, while "abc" keeps
// s:abc. Going through a double also joins integers beyond 2^53 that round alike: 9007199254740993
// shares the key of 9007199254740992.
std::string reply_key(const json::Value& id) {
  std::optional<double> n;
  if (id.is_number_unsigned()) n = static_cast<double>(id.get<std::uint64_t>());
  else if (id.is_number_integer()) n = static_cast<double>(id.get<std::int64_t>());
  else if (id.is_number_float()) n = id.get<double>();
  else if (id.is_string()) n = js_number(id.get_ref<const std::string&>());
  if (!n || !std::isfinite(*n)) return id_key(id);
  std::string key = "n:";
  json::write_ecmascript_number(*n, key);
  return key;
}

// The id goes back with its type unchanged, since the client matches the error to its request by
// it.
std::string rpc_error(const json::Value& id, std::int64_t code, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = json::Value{{"code", code}, {"message", std::string(message)}};
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  return json::to_compact(v);
}

}  // namespace zentu::mcp
