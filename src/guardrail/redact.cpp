#include "guardrail/redact.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "guardrail/pattern_set.hpp"

namespace zentu::guardrail::redaction_map {

std::string RedactionMap::placeholder_for(std::string_view secret) {
  {
    std::shared_lock lock(secret_mu_);
    auto it = secret_to_placeholder_.find(std::string(secret));
    if (it != secret_to_placeholder_.end()) return it->second;
  }
  std::uint64_t n = issued_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string placeholder;
  placeholder.reserve(kPlaceholderPrefix.size() + 21);
  placeholder.append(kPlaceholderPrefix);
  placeholder.append(std::to_string(n));
  placeholder.push_back(']');
  {
    std::unique_lock lock(placeholder_mu_);
    placeholder_to_secret_.emplace(placeholder, std::string(secret));
  }
  {
    std::unique_lock lock(secret_mu_);
    secret_to_placeholder_.emplace(std::string(secret), placeholder);
  }
  return placeholder;
}

std::size_t RedactionMap::len() const {
  std::shared_lock lock(placeholder_mu_);
  return placeholder_to_secret_.size();
}

}  // namespace zentu::guardrail::redaction_map

namespace zentu::guardrail::redactor {
namespace {

// RE2's \s is ASCII only; the patterns mean Unicode White_Space.
#define ZENTU_WS                                                                   \
  "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}" \
  "\\x{202F}\\x{205F}\\x{3000}"

constexpr std::array<const char*, kSecretPatternCount> kPatternSources = {
    "AKIA[A-Z0-9]{16}",
    "(?i)(?:password|passwd|pwd)[" ZENTU_WS "]*[:=][" ZENTU_WS "]*['\"]?[^" ZENTU_WS "'\"]{4,}['\"]?",
    "(?i)(?:api[_-]?key|secret[_-]?key|token)[" ZENTU_WS "]*[:=][" ZENTU_WS "]*['\"]?[^" ZENTU_WS "'\"]{8,}['\"]?",
    "postgres(?:ql)?://[^" ZENTU_WS "]+",
    "mysql://[^" ZENTU_WS "]+",
    "mongodb(?:\\+srv)?://[^" ZENTU_WS "]+",
    "redis://[^" ZENTU_WS "]+",
    "[a-zA-Z0-9._%+\\-]+@[a-zA-Z0-9.\\-]+\\.[a-zA-Z]{2,}",
    "sk-[a-zA-Z0-9\\-]{20,}",
    "sk-ant-[a-zA-Z0-9\\-]{20,}",
};
#undef ZENTU_WS

struct CompiledPatterns {
  std::array<std::unique_ptr<RE2>, kSecretPatternCount> re;
  // All patterns at once: one pass tells which of them match anywhere, so
  // a text without secrets is scanned once instead of ten times.
  std::unique_ptr<RE2::Set> any;
  CompiledPatterns() {
    RE2::Options options;  // UTF-8, leftmost-first
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    for (std::size_t i = 0; i < kSecretPatternCount; ++i) re[i] = std::make_unique<RE2>(kPatternSources[i], options);
    any = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    bool ok = true;
    for (const char* source : kPatternSources) ok = ok && any->Add(source, nullptr) >= 0;
    if (!ok || !any->Compile()) any.reset();
  }
};

const CompiledPatterns& patterns() {
  static const CompiledPatterns compiled;
  return compiled;
}

// One pass of one pattern; rewrites `text` only when it matched.
bool replace_all(const RE2& re, std::string& text, RedactionMap& map) {
  re2::StringPiece input(text);
  re2::StringPiece m;
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) return false;
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  for (;;) {
    std::size_t start = static_cast<std::size_t>(m.data() - input.data());
    std::size_t end = start + m.size();
    out.append(text, copied, start - copied);
    out.append(map.placeholder_for(std::string_view(m.data(), m.size())));
    copied = end;
    // No pattern matches the empty text, so `end` always moves forward.
    if (end >= input.size() || !re.Match(input, end, input.size(), RE2::UNANCHORED, &m, 1)) break;
  }
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return true;
}

bool redact_string_values(json::Value& v, RedactionMap& map) {
  bool changed = false;
  if (v.is_string()) {
    changed = redact_in_place(v.get_ref<std::string&>(), map);
  } else if (v.is_array() || v.is_object()) {
    for (auto& element : v) changed |= redact_string_values(element, map);
  }
  return changed;
}

bool is_typed(const json::Value& part, std::string_view type) {
  if (!part.is_object()) return false;
  auto it = part.find("type");
  return it != part.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Members whose text the upstream reads as a name or a code rather than as
// prose: identifiers, model and tool names, and enum-like values.
bool is_structural(std::string_view key) {
  return key == "type" || key == "role" || key == "model" || key == "id" || key == "name" || key == "tool_call_id" ||
         key == "tool_use_id";
}

// Tool-call arguments: the decoded strings of JSON arguments (written back
// compact only when something changed), else the text itself.
bool redact_arguments(std::string& text, RedactionMap& map) {
  // Redacting the JSON text itself could swallow a closing quote or brace
  // into a match; redact the decoded strings instead.
  auto parsed = json::parse(text);
  if (!parsed.has_value()) return redact_in_place(text, map);
  if (!redact_string_values(*parsed, map)) return false;
  text = json::to_compact(*parsed);
  return true;
}

bool redact_walk(json::Value& v, RedactionMap& map) {
  if (v.is_string()) return redact_in_place(v.get_ref<std::string&>(), map);
  bool changed = false;
  if (v.is_array()) {
    for (auto& element : v) changed |= redact_walk(element, map);
    return changed;
  }
  if (!v.is_object()) return false;
  // Reasoning blocks come back signed by the upstream: any change to them
  // gets the request refused.
  if (is_typed(v, "thinking") || is_typed(v, "redacted_thinking")) return false;
  const bool tool_use = is_typed(v, "tool_use");
  for (auto& [key, member] : v.items()) {
    if (member.is_string() && is_structural(key)) continue;
    if (tool_use && key == "input") {
      // The arguments of a call are the agent's data, all of them.
      changed |= redact_string_values(member, map);
    } else if (key == "arguments" && member.is_string()) {
      changed |= redact_arguments(member.get_ref<std::string&>(), map);
    } else {
      changed |= redact_walk(member, map);
    }
  }
  return changed;
}

}  // namespace

bool redact_in_place(std::string& text, RedactionMap& map) {
  const CompiledPatterns& compiled = patterns();
  // Patterns before the first one that matches the original text cannot
  // match it (nothing has been replaced yet); from there on each pattern
  // runs over the previous one's output. When the set cannot answer (its
  // automaton ran out of memory), every pattern runs.
  const auto first = first_candidate(compiled.any.get(), text);
  if (!first) return false;
  bool changed = false;
  for (std::size_t i = *first; i < kSecretPatternCount; ++i) changed |= replace_all(*compiled.re[i], text, map);
  return changed;
}

std::string redact_text(std::string_view text, RedactionMap& map) {
  std::string out(text);
  redact_in_place(out, map);
  return out;
}

bool redact_content_in_place(json::Value& content, RedactionMap& map) {
  if (content.is_string()) return redact_in_place(content.get_ref<std::string&>(), map);
  if (content.is_null()) return false;
  if (content.is_array()) return redact_walk(content, map);
  // Booleans, numbers and objects travel on as the text of their JSON.
  std::string text = json::to_compact(content);
  redact_in_place(text, map);
  content = std::move(text);
  return true;
}

json::Value redact_content_parts(const json::Value& content, RedactionMap& map) {
  json::Value out = content;
  redact_content_in_place(out, map);
  return out;
}

bool redact_tool_calls_in_place(json::Value& tool_calls, RedactionMap& map) {
  if (!tool_calls.is_array()) return false;
  bool changed = false;
  for (auto& call : tool_calls) {
    if (!call.is_object()) continue;
    auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object()) continue;
    auto args = fn->find("arguments");
    if (args == fn->end() || !args->is_string()) continue;
    changed |= redact_arguments(args->get_ref<std::string&>(), map);
  }
  return changed;
}

bool redact_forwarded_in_place(json::Value& value, RedactionMap& map) { return redact_walk(value, map); }

}  // namespace zentu::guardrail::redactor
