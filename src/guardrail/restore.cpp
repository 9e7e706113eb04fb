#include "guardrail/restore.hpp"

#include <algorithm>
#include <charconv>

#include "json/json.hpp"

namespace zentu::guardrail::redaction_map {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Nesting arises only while one text runs through the ten patterns, so a
// secret legitimately holds placeholders at most this deep. The bound keeps
// a crafted chain of placeholders from expanding without limit.
constexpr int kMaxNesting = static_cast<int>(redactor::kSecretPatternCount);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the text "[REDACTED_SECRET_<digits>]" at `pos`, or 0.
std::size_t placeholder_at(std::string_view text, std::size_t pos) {
  if (text.size() - pos < kPlaceholderPrefix.size() + 2) return 0;
  if (text.compare(pos, kPlaceholderPrefix.size(), kPlaceholderPrefix) != 0) return 0;
  std::size_t i = pos + kPlaceholderPrefix.size();
  std::size_t digits = i;
  while (i < text.size() && is_digit(text[i]) && i - digits < 20) ++i;
  if (i == digits || i >= text.size() || text[i] != ']') return 0;
  return i + 1 - pos;
}

// Appends `text` to `out` with the map's placeholders replaced by their
// secrets. Only placeholders numbered below `outer` (all when empty) are
// replaced, so a secret expands only the earlier placeholders it holds.
// Returns false, appending nothing, when no placeholder was replaced.
bool expand(const RedactionMap::ReadView& view, std::string_view text, std::string& out, std::uint64_t& count,
            std::string_view outer, int depth) {
  std::size_t pos = text.find('[');
  if (pos == npos) return false;
  std::string result;
  std::size_t copied = 0;
  bool any = false;
  PlaceholderOrder order;
  for (; pos != npos; pos = text.find('[', pos)) {
    std::size_t len = placeholder_at(text, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    std::string_view placeholder = text.substr(pos, len);
    const std::string* secret = (outer.empty() || order(outer, placeholder)) ? view.find(placeholder) : nullptr;
    if (secret == nullptr) {
      pos += len;
      continue;
    }
    any = true;
    result.append(text, copied, pos - copied);
    ++count;
    if (depth >= kMaxNesting || !expand(view, *secret, result, count, placeholder, depth + 1)) result.append(*secret);
    pos += len;
    copied = pos;
  }
  if (!any) return false;
  result.append(text, copied, npos);
  out.append(result);
  return true;
}

// Restores the placeholders inside the raw (still escaped) bytes of a JSON
// string. Placeholder characters are never escaped, so they stand in the
// raw bytes as they are; only the inserted secrets need escaping. The rest
// of the raw bytes is copied unchanged.
void restore_raw(const RedactionMap::ReadView& view, std::string_view raw, std::string& out, std::uint64_t& count) {
  std::size_t copied = 0;
  for (std::size_t pos = raw.find('['); pos != npos; pos = raw.find('[', pos)) {
    std::size_t len = placeholder_at(raw, pos);
    const std::string* secret = len ? view.find(raw.substr(pos, len)) : nullptr;
    if (secret == nullptr) {
      pos += len ? len : 1;
      continue;
    }
    out.append(raw, copied, pos - copied);
    ++count;
    std::string expanded;
    if (!expand(view, *secret, expanded, count, raw.substr(pos, len), 1)) json::write_escaped(*secret, out);
    else json::write_escaped(expanded, out);
    pos += len;
    copied = pos;
  }
  out.append(raw, copied, npos);
}

// Where a trailing fragment that could still grow into a placeholder of the
// map starts in `text`, or npos. Such a fragment begins at the last '['
// (a placeholder holds no other) and is a proper prefix of a placeholder.
std::size_t holdback_start(const RedactionMap::ReadView& view, std::string_view text) {
  std::size_t p = text.rfind('[');
  if (p == npos) return npos;
  std::string_view f = text.substr(p);
  if (f.size() >= view.longest_placeholder()) return npos;
  if (f.size() <= kPlaceholderPrefix.size()) return kPlaceholderPrefix.substr(0, f.size()) == f ? p : npos;
  if (f.substr(0, kPlaceholderPrefix.size()) != kPlaceholderPrefix) return npos;
  std::string_view digits = f.substr(kPlaceholderPrefix.size());
  if (digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), is_digit)) return npos;
  // Numbers are handed out 1, 2, 3 ...: when "n" is held, every number
  // that starts with its digits and is held is at least n, so n itself
  // decides whether the fragment can still become a placeholder.
  std::string candidate(f);
  candidate.push_back(']');
  return view.find(candidate) ? p : npos;
}

// ---- a minimal reader of the JSON payloads of streamed events ------------

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` at the opening quote; the index after the closing quote, or npos.
std::size_t scan_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') ++i;
  }
  return npos;
}

// `i` at the first byte of a value; the index after it, or npos.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return npos;
  char c = s[i];
  if (c == '"') return scan_string(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      c = s[i];
      if (c == '"') {
        i = scan_string(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  std::size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i == start ? npos : i;
}

struct Span {
  std::size_t begin = npos;
  std::size_t end = npos;
  bool found() const { return begin != npos; }
};

// Calls f(key, value span) for each member of the object at `i`; false
// when the object is malformed.
template <typename F>
bool for_each_member(std::string_view s, std::size_t i, F&& f) {
  if (i >= s.size() || s[i] != '{') return false;
  i = skip_ws(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    std::size_t key_end = scan_string(s, i);
    if (key_end == npos) return false;
    std::string_view key = s.substr(i + 1, key_end - i - 2);
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = skip_ws(s, i + 1);
    std::size_t value_end = skip_value(s, i);
    if (value_end == npos) return false;
    f(key, Span{i, value_end});
    i = skip_ws(s, value_end);
    if (i < s.size() && s[i] == ',') {
      i = skip_ws(s, i + 1);
      continue;
    }
    return i < s.size() && s[i] == '}';
  }
}

template <typename F>
bool for_each_element(std::string_view s, std::size_t i, F&& f) {
  if (i >= s.size() || s[i] != '[') return false;
  i = skip_ws(s, i + 1);
  if (i < s.size() && s[i] == ']') return true;
  for (std::size_t n = 0;; ++n) {
    std::size_t value_end = skip_value(s, i);
    if (value_end == npos) return false;
    f(n, Span{i, value_end});
    i = skip_ws(s, value_end);
    if (i < s.size() && s[i] == ',') {
      i = skip_ws(s, i + 1);
      continue;
    }
    return i < s.size() && s[i] == ']';
  }
}

bool is_string(std::string_view s, Span v) { return v.found() && s[v.begin] == '"'; }
// The raw bytes between the quotes.
std::string_view string_body(std::string_view s, Span v) { return s.substr(v.begin + 1, v.end - v.begin - 2); }

std::optional<std::int64_t> parse_index(std::string_view s, Span v) {
  if (!v.found()) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data() + v.begin, s.data() + v.end, n);
  if (ec != std::errc() || ptr != s.data() + v.end) return std::nullopt;
  return n;
}

void append_int(std::int64_t n, std::string& out) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, ptr);
}

}  // namespace

// ---- one text, one payload ---------------------------------------------

Restored restore_text_counted(const RedactionMap& map, std::string_view text) {
  RedactionMap::ReadView view(map);
  Restored r;
  if (view.empty() || !expand(view, text, r.text, r.count, {}, 0)) r.text.assign(text);
  return r;
}

Restored restore_payload_counted(const RedactionMap& map, std::string_view payload, bool anthropic) {
  if (map.empty()) return {std::string(payload), 0};
  auto parsed = json::parse(payload);
  if (!parsed.has_value()) return {std::string(payload), 0};
  json::Value& v = *parsed;
  std::uint64_t count = 0;
  auto restore_member = [&](json::Value& holder, const char* name) {
    auto it = holder.find(name);
    if (it == holder.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    Restored r = restore_text_counted(map, it->get_ref<const std::string&>());
    count += r.count;
    *it = std::move(r.text);
  };
  if (anthropic) {
    if (v.is_object()) {
      auto type = v.find("type");
      auto delta = v.find("delta");
      if (type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "content_block_delta" &&
          delta != v.end() && delta->is_object())
        restore_member(*delta, "text");
    }
  } else if (v.is_object()) {
    auto choices = v.find("choices");
    if (choices != v.end() && choices->is_array()) {
      for (auto& choice : *choices) {
        if (!choice.is_object()) continue;
        auto delta = choice.find("delta");
        if (delta != choice.end() && delta->is_object()) restore_member(*delta, "content");
      }
    }
  }
  try {
    return {json::to_compact(v), count};
  } catch (...) {
    return {std::string(payload), count};
  }
}

// ---- streams -------------------------------------------------------------

StreamRestorer::StreamRestorer(std::shared_ptr<const RedactionMap> map, bool anthropic)
    : map_(std::move(map)), anthropic_(anthropic) {}

std::string* StreamRestorer::pending_for(std::int64_t key) {
  for (auto& p : pending_)
    if (p.key == key) return &p.fragment;
  return nullptr;
}

void StreamRestorer::set_pending(std::int64_t key, std::string fragment) {
  if (std::string* existing = pending_for(key)) {
    *existing = std::move(fragment);
    return;
  }
  pending_.push_back({key, std::move(fragment)});
}

std::optional<std::string> StreamRestorer::take_pending(std::int64_t key) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->key == key) {
      std::string fragment = std::move(it->fragment);
      pending_.erase(it);
      return fragment;
    }
  }
  return std::nullopt;
}

// The new raw text of one choice's or block's delta, or nothing when it
// stays as it is. `final`: the choice ends here, so nothing is held back.
std::optional<std::string> StreamRestorer::feed(std::int64_t key, std::string_view raw, bool final,
                                                std::uint64_t& count) {
  std::optional<std::string> held = take_pending(key);
  if (!held && raw.find('[') == npos) return std::nullopt;
  std::string joined;
  std::string_view text = raw;
  if (held) {
    joined = std::move(*held);
    joined.append(raw);
    text = joined;
  }
  RedactionMap::ReadView view(*map_);
  std::size_t hold = final ? npos : holdback_start(view, text);
  std::string_view head = text.substr(0, hold == npos ? text.size() : hold);
  std::string out;
  std::uint64_t before = count;
  restore_raw(view, head, out, count);
  bool changed = held.has_value() || hold != npos || count != before;
  if (hold != npos) set_pending(key, std::string(text.substr(hold)));
  if (!changed) return std::nullopt;
  return out;
}

void StreamRestorer::flush_anthropic_block(std::int64_t key, const std::string& fragment, std::string& out) {
  out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  append_int(key, out);
  out += ",\"delta\":{\"type\":\"text_delta\",\"text\":\"";
  out += fragment;  // a placeholder's prefix: nothing to escape
  out += "\"}}\n\n";
}

void StreamRestorer::flush_all(std::string& out) {
  if (pending_.empty()) return;
  if (anthropic_) {
    for (const auto& p : pending_) flush_anthropic_block(p.key, p.fragment, out);
    pending_.clear();
    return;
  }
  std::string choices = "[";
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (i) choices += ',';
    choices += "{\"index\":";
    append_int(pending_[i].key, choices);
    choices += ",\"delta\":{\"content\":\"";
    choices += pending_[i].fragment;
    choices += "\"},\"finish_reason\":null}";
  }
  choices += ']';
  pending_.clear();
  // The other members (id, model, created ...) as in the template chunk.
  std::string_view tpl = openai_template_;
  Span at;
  for_each_member(tpl, skip_ws(tpl, 0), [&](std::string_view key, Span v) {
    if (key == "choices") at = v;
  });
  out += "data: ";
  if (at.found()) {
    out.append(tpl, 0, at.begin);
    out += choices;
    out.append(tpl, at.end, npos);
  } else {
    out += "{\"choices\":";
    out += choices;
    out += '}';
  }
  out += "\n\n";
}

bool StreamRestorer::process_openai(std::string_view, std::size_t payload_begin, std::string_view s,
                                    std::vector<Edit>& edits, std::string& before, std::uint64_t& count) {
  if (s == "[DONE]") {
    flush_all(before);
    return !before.empty();
  }
  Span choices;
  if (!for_each_member(s, skip_ws(s, 0), [&](std::string_view key, Span v) {
        if (key == "choices") choices = v;
      }))
    return false;
  if (!choices.found() || s[choices.begin] != '[') return false;
  bool changed = false;
  bool left_pending = false;
  for_each_element(s, choices.begin, [&](std::size_t n, Span element) {
    if (s[element.begin] != '{') return;
    Span index, delta, finish, content;
    for_each_member(s, element.begin, [&](std::string_view key, Span v) {
      if (key == "index") index = v;
      else if (key == "delta") delta = v;
      else if (key == "finish_reason") finish = v;
    });
    bool delta_is_object = delta.found() && s[delta.begin] == '{';
    if (delta_is_object)
      for_each_member(s, delta.begin, [&](std::string_view key, Span v) {
        if (key == "content") content = v;
      });
    std::int64_t key = parse_index(s, index).value_or(static_cast<std::int64_t>(n));
    bool final = finish.found() && s.substr(finish.begin, finish.end - finish.begin) != "null";
    if (is_string(s, content)) {
      if (auto text = feed(key, string_body(s, content), final, count)) {
        edits.push_back({payload_begin + content.begin + 1, payload_begin + content.end - 1, std::move(*text)});
        changed = true;
      }
    } else if (final) {
      if (auto fragment = take_pending(key)) {
        std::string quoted = "\"" + *fragment + "\"";
        if (content.found()) {  // null or another non-text value
          edits.push_back({payload_begin + content.begin, payload_begin + content.end, std::move(quoted)});
        } else if (delta_is_object) {
          bool empty = s[skip_ws(s, delta.begin + 1)] == '}';
          std::size_t at = payload_begin + delta.begin + 1;
          edits.push_back({at, at, "\"content\":" + quoted + (empty ? "" : ",")});
        } else {
          std::size_t at = payload_begin + element.begin + 1;
          edits.push_back({at, at, "\"delta\":{\"content\":" + quoted + "},"});
        }
        changed = true;
      }
    }
    if (pending_for(key) != nullptr) left_pending = true;
  });
  if (left_pending) openai_template_.assign(s);
  return changed;
}

bool StreamRestorer::process_anthropic(std::string_view, std::size_t payload_begin, std::string_view s,
                                       std::vector<Edit>& edits, std::string& before, std::uint64_t& count) {
  Span type, index, delta, text;
  if (!for_each_member(s, skip_ws(s, 0), [&](std::string_view key, Span v) {
        if (key == "type") type = v;
        else if (key == "index") index = v;
        else if (key == "delta") delta = v;
      }))
    return false;
  if (!is_string(s, type)) return false;
  std::string_view kind = string_body(s, type);
  std::int64_t key = parse_index(s, index).value_or(0);
  if (kind == "content_block_delta") {
    if (!delta.found() || s[delta.begin] != '{') return false;
    for_each_member(s, delta.begin, [&](std::string_view k, Span v) {
      if (k == "text") text = v;
    });
    if (!is_string(s, text)) return false;
    auto restored = feed(key, string_body(s, text), false, count);
    if (!restored) return false;
    edits.push_back({payload_begin + text.begin + 1, payload_begin + text.end - 1, std::move(*restored)});
    return true;
  }
  if (kind == "content_block_stop") {
    auto fragment = take_pending(key);
    if (!fragment) return false;
    flush_anthropic_block(key, *fragment, before);
    return true;
  }
  if (kind == "message_delta" || kind == "message_stop" || kind == "error") {
    if (pending_.empty()) return false;
    flush_all(before);
    return true;
  }
  return false;
}

StreamRestorer::Output StreamRestorer::restore_event(std::string_view event) {
  Output result;
  if (!map_ || map_->empty()) return result;
  // Nothing held back and no '[' that could open a placeholder: the event
  // cannot change. (In JSON a placeholder's '[' stands before 'R' or, as
  // the last byte of a text, before the closing quote.)
  if (pending_.empty()) {
    bool candidate = false;
    for (std::size_t p = event.find('['); p != npos && !candidate; p = event.find('[', p + 1))
      candidate = p + 1 < event.size() && (event[p + 1] == 'R' || event[p + 1] == '"');
    if (!candidate) return result;
  }
  std::vector<Edit> edits;
  std::string before;
  bool changed = false;
  for (std::size_t line = 0; line < event.size();) {
    std::size_t nl = event.find('\n', line);
    std::size_t line_end = nl == npos ? event.size() : nl;
    std::size_t content_end = line_end;
    if (content_end > line && event[content_end - 1] == '\r') --content_end;
    std::string_view text = event.substr(line, content_end - line);
    if (text.size() >= 6 && text.substr(0, 6) == "data: ") {
      std::size_t begin = line + 6;
      std::string_view payload = event.substr(begin, content_end - begin);
      changed |= anthropic_ ? process_anthropic(event, begin, payload, edits, before, result.restored)
                            : process_openai(event, begin, payload, edits, before, result.restored);
    }
    line = nl == npos ? event.size() : nl + 1;
  }
  if (!changed) return result;
  std::string out = std::move(before);
  std::size_t copied = 0;
  for (auto& e : edits) {
    out.append(event, copied, e.begin - copied);
    out += e.text;
    copied = e.end;
  }
  out.append(event, copied, npos);
  result.bytes = std::move(out);
  return result;
}

std::string StreamRestorer::finish() {
  std::string out;
  flush_all(out);
  return out;
}

}  // namespace zentu::guardrail::redaction_map
