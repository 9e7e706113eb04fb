/*
 * Turns one tool-use event into the values a policy decision needs. HookEvent::parse copies the
 * members it knows into a struct that already holds the defaults; context_for then classes the
 * tool and gathers what the call names, and signal_tokens labels that context together with the
 * input. args_digest stands apart and reads the tool input alone. Nothing is kept between calls,
 * so the one order to respect is parse, then context, then labels.
 */
#include "hook/event.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "mcp/tool_gate.hpp"
#include "policy/features.hpp"
#include "schema/jcs.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::hook {

namespace {

using policy::ToolClass;

// The member under `key`, else under `alias` when `key` is absent.
const json::Value* lookup(const json::Value& event, std::string_view key, std::string_view alias) {
  // A key that is present wins whatever its value: {"tool_name":5,"toolName":"Bash"} yields the 5,
  // and parse then keeps "unknown".
  auto it = event.find(key);
  if (it != event.end()) return &*it;
  if (alias.empty()) return nullptr;
  it = event.find(alias);
  return it != event.end() ? &*it : nullptr;
}

// The result points into `v`, so it must not outlive it. Null stands alike for a non-object, a
// missing member and a value that is no string.
const std::string* text_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The words of a text split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    // Decoding moves `pos` past the character, so `at` keeps where it began: a word ends before
    // the space, not after it.
    const bool space = util::unicode::is_white_space(util::unicode::decode_next(s, pos));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A text that does not end in white space leaves its last word open here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// std::unique drops only neighbouring repeats, hence the sort first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

HookEvent HookEvent::parse(const json::Value& event) {
  HookEvent e;
  if (!event.is_object()) return e;
  if (const auto* v = lookup(event, "hook_event_name", "hookEventName"); v && v->is_string())
    e.hook_event_name = v->get<std::string>();
  // An empty id counts as none, so the session stays "claude-unknown" instead of a bare "claude-".
  if (const auto* v = lookup(event, "session_id", "sessionId");
      v && v->is_string() && !v->get_ref<const std::string&>().empty())
    e.session = "claude-" + v->get<std::string>();
  if (const auto* v = lookup(event, "tool_name", "toolName"); v && v->is_string()) e.tool_name = v->get<std::string>();
  if (const auto* v = lookup(event, "tool_input", "toolInput")) e.tool_input = *v;
  if (const auto* v = lookup(event, "tool_response", "")) e.tool_response = *v;
  if (const auto* v = lookup(event, "cwd", ""); v && v->is_string()) e.cwd = v->get<std::string>();
  return e;
}

bool HookEvent::is_post() const { return util::unicode::ascii_lower(hook_event_name) == "posttooluse"; }

ToolClass classify_builtin(std::string_view tool_name, const json::Value& tool_input) {
  static constexpr std::array<std::pair<std::string_view, ToolClass::Value>, 14> kBuiltins = {{
      {"LS", ToolClass::ReadOnly},
      {"Read", ToolClass::ReadOnly},
      {"Grep", ToolClass::ReadOnly},
      {"Glob", ToolClass::ReadOnly},
      {"NotebookRead", ToolClass::ReadOnly},
      {"Edit", ToolClass::Write},
      {"Write", ToolClass::Write},
      {"Update", ToolClass::Write},
      {"MultiEdit", ToolClass::Write},
      {"NotebookEdit", ToolClass::Write},
      {"WebFetch", ToolClass::Network},
      {"WebSearch", ToolClass::Network},
      {"Bash", ToolClass::Exec},
      {"BashOutput", ToolClass::Exec},
  }};
  for (const auto& [name, cls] : kBuiltins)
    if (name == tool_name) return cls;
  // An MCP tool reaches Claude Code as mcp__<server>__<tool>: its own name
  // is the last part.
  std::string_view own = tool_name;
  // mcp__files__read_text gives read_text; a name without "__" is classified whole.
  if (auto cut = tool_name.rfind("__"); cut != std::string_view::npos) own = tool_name.substr(cut + 2);
  const ToolClass cls = policy::classify_tool(own);
  if (cls != ToolClass::Unknown) return cls;
  // Asked last, so a tool whose name already gave a class keeps it even when its input has a
  // "file_path".
  return text_member(tool_input, "file_path") ? ToolClass::Write : ToolClass::Unknown;
}

policy::ToolCallContext context_for(const HookEvent& event) {
  policy::ToolCallContext c;
  c.server = std::string(kServer);
  c.tool = event.tool_name;
  c.tool_class = classify_builtin(event.tool_name, event.tool_input);
  c.cwd = event.cwd;
  if (const std::string* file = text_member(event.tool_input, "file_path")) c.paths.push_back(*file);
  if (const std::string* command = text_member(event.tool_input, "command")) {
    for (std::string_view word : words(*command)) policy::text_features(word, c.paths, c.domains);
  }
  policy::extract_features(event.tool_input, c);
  // Several sources may name the same path, so repeats are removed only after the last source has
  // added its own.
  sort_unique(c.paths);
  sort_unique(c.domains);
  sort_unique(c.executables);
  return c;
}

std::string signal_tokens(const policy::ToolCallContext& context, const json::Value& tool_input) {
  return mcp::wrap::signal_tokens(context, json::to_compact(tool_input));
}

std::string args_digest(const json::Value& tool_input) {
  if (auto digest = zentu_schema::jcs::args_hash(tool_input)) return std::move(*digest);
  return "sha256:" + util::crypto::sha256_hex(json::to_compact(tool_input)).substr(0, 16);
}

}  // namespace zentu::hook
