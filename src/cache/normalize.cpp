/*
 * Brings texts, messages and model names into one form, so that requests differing only in
 * cosmetic ways hash to the same cache key. normalize_text is the base: normalize_value applies it
 * to strings at any depth, normalize_tool_calls adds a fixed order on top, and normalize_message
 * uses both on a copy, leaving its input unchanged. canonicalize_model stands apart and works on
 * the name alone.
 */
#include "cache/normalize.hpp"

#include <algorithm>
#include <vector>

#include "util/unicode.hpp"

namespace zentu::cache::normalize {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

// Drops trailing White_Space code points.
void trim_end(std::string& s) {
  std::string_view whole = s;
  std::size_t end = whole.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to the start of the last code point. For
    // "a" followed by U+3000 (E3 80 80), b moves from 3 to 1, the three bytes are dropped and the
    // next round stops at "a".
    std::size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(whole[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t p = b;
    char32_t cp = util::unicode::decode_next(whole, p);
    // If decoding does not end exactly at end, the tail is not one whole code point and is kept.
    if (p != end || !util::unicode::is_white_space(cp)) break;
    end = b;
  }
  s.resize(end);
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      // Skips the second half of a pair, so "a\r\nb\rc" gives "a\nb\nc" and not an additional
      // empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  trim_end(out);
  return out;
}

json::Value normalize_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return normalize_text(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      json::Value out = json::Value::array();
      out.get_ref<json::Value::array_t&>().reserve(v.size());
      for (const auto& e : v) out.push_back(normalize_value(e));
      return out;
    }
    case json::Value::value_t::object: {
      json::Value out = json::Value::object();
      for (const auto& [k, e] : v.items()) out[k] = normalize_value(e);
      return out;
    }
    default: return v;
  }
}

// The name inside "function" wins over a top-level one. If it is present but not a string, the
// name is empty and the top-level one is not tried.
std::tuple<std::string, std::string, std::string> tool_call_sort_key(const json::Value& call) {
  std::string name;
  const json::Value* found = nullptr;
  if (call.is_object()) {
    auto fn = call.find("function");
    if (fn != call.end() && fn->is_object()) {
      auto n = fn->find("name");
      if (n != fn->end()) found = &*n;
    }
    if (!found) {
      auto n = call.find("name");
      if (n != call.end()) found = &*n;
    }
  }
  if (found && found->is_string()) name = found->get<std::string>();
  std::string id;
  if (call.is_object()) {
    auto i = call.find("id");
    if (i != call.end() && i->is_string()) id = i->get<std::string>();
  }
  // The whole text is the last tie-breaker, so calls without an id are still ordered by their
  // content.
  return {std::move(name), std::move(id), json::to_compact(call)};
}

json::Value normalize_tool_calls(const json::Value& v) {
  json::Value out = normalize_value(v);
  if (!out.is_array() || out.size() < 2) return out;
  std::vector<std::pair<std::tuple<std::string, std::string, std::string>, json::Value>> keyed;
  keyed.reserve(out.size());
  // The key is complete before the element is moved into the pair, as std::move itself moves
  // nothing. The elements were normalised above, so line endings cannot affect the order.
  for (auto& e : out) keyed.emplace_back(tool_call_sort_key(e), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value sorted = json::Value::array();
  for (auto& [_, e] : keyed) sorted.push_back(std::move(e));
  return sorted;
}

// Only the content and the tool calls are normalised; role, name, tool_call_id and extra are
// copied as they are.
models::unified::UnifiedMessage normalize_message(const models::unified::UnifiedMessage& m) {
  models::unified::UnifiedMessage out;
  out.role = m.role;
  out.content = normalize_value(m.content);
  out.name = m.name;
  out.tool_call_id = m.tool_call_id;
  if (m.tool_calls) out.tool_calls = normalize_tool_calls(*m.tool_calls);
  out.extra = m.extra;
  return out;
}

// The suffixes are tested once each, in this order: "m-latest-20241022" becomes "m", while
// "m-20241022-latest" loses only "-latest". Only the digit pattern counts, not whether the date
// exists.
std::string canonicalize_model(std::string_view model) {
  std::string s = util::unicode::ascii_lower(util::unicode::trim(model));
  std::string_view v = s;
  // "-YYYY-MM-DD"
  if (v.size() >= 11) {
    std::string_view t = v.substr(v.size() - 11);
    if (t[0] == '-' && all_digits(t.substr(1, 4)) && t[5] == '-' && all_digits(t.substr(6, 2)) && t[8] == '-' &&
        all_digits(t.substr(9, 2)))
      v.remove_suffix(11);
  }
  // "-20YYMMDD"
  if (v.size() >= 9) {
    std::string_view t = v.substr(v.size() - 9);
    if (t.starts_with("-20") && all_digits(t.substr(3))) v.remove_suffix(9);
  }
  if (v.size() >= 7 && v.ends_with("-latest")) v.remove_suffix(7);
  return std::string(v);
}

}  // namespace zentu::cache::normalize
