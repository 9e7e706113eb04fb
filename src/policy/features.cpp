#include "policy/features.hpp"

#include <array>

#include "util/unicode.hpp"

namespace zentu::policy {

namespace {

struct KeywordGroup {
  ToolClass tool_class;
  std::array<std::string_view, 9> keywords;  // unused slots are empty
};

constexpr std::array<KeywordGroup, 6> kGroups = {{
    {ToolClass::Credential, {"secret", "credential", "token", "keychain", "password"}},
    {ToolClass::Destructive, {"delete", "remove", "drop", "truncate", "destroy"}},
    {ToolClass::Exec, {"exec", "shell", "bash", "run_command", "terminal", "spawn"}},
    {ToolClass::Network, {"http", "fetch", "download", "upload", "browse", "web", "request"}},
    {ToolClass::Write, {"write", "create", "edit", "update", "patch", "move", "copy"}},
    {ToolClass::ReadOnly, {"read", "get", "list", "search", "query", "stat", "describe", "grep", "glob"}},
}};

bool starts_with_scheme(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// The first word of a text split at Unicode white space; empty when none.
std::string_view first_word(std::string_view s) {
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool space = util::unicode::is_white_space(util::unicode::decode_next(s, pos));
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      return s.substr(start, at - start);
    }
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

}  // namespace

ToolClass classify_tool(std::string_view name) {
  const std::string lower = util::unicode::ascii_lower(name);
  for (const auto& group : kGroups) {
    for (std::string_view k : group.keywords)
      if (!k.empty() && lower.find(k) != std::string::npos) return group.tool_class;
  }
  return ToolClass::Unknown;
}

std::string url_host(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority.substr(0, authority.find(':')));
}

void collect_value_features(const json::Value& value, std::vector<std::string>& paths,
                            std::vector<std::string>& domains) {
  // An explicit stack, so a deeply nested value built in code cannot exhaust
  // the thread's stack. Children are pushed last-first to visit them in order.
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value& v = *stack.back();
    stack.pop_back();
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (starts_with_scheme(s)) {
        std::string host = url_host(s);
        if (!host.empty()) domains.push_back(std::move(host));
      } else if (s.starts_with("/") || s.starts_with("~/") || s.starts_with("./") || s.starts_with("../")) {
        paths.push_back(s);
      }
    } else if (v.is_array() || v.is_object()) {
      // Objects iterate in ascending order of member names.
      for (auto it = v.crbegin(); it != v.crend(); ++it) stack.push_back(&*it);
    }
  }
}

void extract_features(const json::Value& arguments, PolicyContext& context) {
  collect_value_features(arguments, context.paths, context.domains);
  if (context.tool_class != ToolClass::Exec || !arguments.is_object()) return;
  auto it = arguments.find("command");
  if (it == arguments.end()) it = arguments.find("cmd");
  if (it == arguments.end() || !it->is_string()) return;
  const std::string_view word = first_word(it->get_ref<const std::string&>());
  if (!word.empty()) context.executables.emplace_back(word);
}

}  // namespace zentu::policy
