#include "policy/features.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/unicode.hpp"
#include "util/url.hpp"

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

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A URL as its parser first cleans it: C0 controls and spaces dropped at both
// ends, tabs and line breaks removed anywhere.
std::string clean_url(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The length of a leading "http:" or "https:" (any letter case), or 0.
std::size_t web_scheme_length(std::string_view s) {
  if (istarts_with(s, "https:")) return 6;
  if (istarts_with(s, "http:")) return 5;
  return 0;
}

// A host as the connection sees it: percent-decoded, IDNA-mapped to ASCII
// (lower case), without a trailing dot, numeric IPv4 forms normalised.
std::string normalize_host(std::string_view raw) {
  if (raw.starts_with("[")) return util::unicode::ascii_lower(raw);  // an IPv6 literal
  std::string host = util::url::percent_decode(raw);
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    host = util::unicode::ascii_lower(host);
  } else {
    char* mapped = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) == IDN2_OK && mapped) {
      host = util::unicode::ascii_lower(mapped);
    } else {
      // No connection can be made to it; matched as lower-cased text.
      host = util::unicode::to_lower(host);
    }
    idn2_free(mapped);
  }
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (!host.empty())
    if (auto v4 = util::url::ipv4_address(host)) return std::move(*v4);
  return host;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// A path written relative to the working directory: no white space or
// control character, no "scheme:" in front, and a "/" in it or a leading
// ".", such as ".ssh/id_rsa", "src/main.rs" or ".netrc".
bool is_relative_path(std::string_view s) {
  if (s.empty() || (s.find('/') == std::string_view::npos && s.front() != '.')) return false;
  if (is_ascii_alpha(s.front())) {
    std::size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') return false;
  }
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = util::unicode::decode_next(s, pos);
    if (is_control(cp) || util::unicode::is_white_space(cp)) return false;
  }
  return true;
}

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

// Calls `f` with each word of a text split at runs of Unicode white space.
template <typename F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool space = util::unicode::is_white_space(util::unicode::decode_next(s, pos));
    if (space && start != std::string_view::npos) {
      f(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) f(s.substr(start));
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
  const std::string clean = clean_url(url);
  std::string_view rest = clean;
  if (const std::size_t scheme = web_scheme_length(rest)) {
    rest.remove_prefix(scheme);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? close : close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return normalize_host(host);
}

std::optional<std::string> file_url_path(std::string_view text) {
  if (text.empty() || (static_cast<unsigned char>(text.front()) > 0x20 && !istarts_with(text, "file:")))
    return std::nullopt;
  std::string clean = clean_url(text);
  if (!istarts_with(clean, "file:")) return std::nullopt;
  std::replace(clean.begin(), clean.end(), '\\', '/');
  std::string_view rest = std::string_view(clean).substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find_first_of("/?#");
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = util::url::percent_decode(rest);
  if (!path.starts_with("/")) path.insert(0, "/");
  return path;
}

void text_features(std::string_view s, std::vector<std::string>& paths, std::vector<std::string>& domains) {
  if (s.empty()) return;
  if (static_cast<unsigned char>(s.front()) <= 0x20 || web_scheme_length(s) || istarts_with(s, "file:")) {
    const std::string clean = clean_url(s);
    if (web_scheme_length(clean)) {
      std::string host = url_host(clean);
      if (!host.empty()) domains.push_back(std::move(host));
      return;
    }
    if (auto path = file_url_path(clean)) {
      paths.push_back(std::move(*path));
      return;
    }
  }
  if (s.starts_with("/") || s.starts_with("~/") || s.starts_with("./") || s.starts_with("../") || is_relative_path(s))
    paths.emplace_back(s);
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
      text_features(v.get_ref<const std::string&>(), paths, domains);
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
  const std::string& command = it->get_ref<const std::string&>();
  const std::string_view word = first_word(command);
  if (!word.empty()) context.executables.emplace_back(word);
  // The command's own words name what it opens and reaches.
  for_each_word(command, [&](std::string_view w) { text_features(w, context.paths, context.domains); });
}

}  // namespace zentu::policy
