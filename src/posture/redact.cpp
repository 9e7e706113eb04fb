#include "posture/redact.hpp"

#include <array>

#include "graph/secrets.hpp"

namespace zentu::posture::redact {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_credential_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  static constexpr std::array<std::string_view, 4> kWords = {"KEY", "TOKEN", "SECRET", "PASSWORD"};
  for (auto w : kWords)
    if (upper.find(w) != std::string::npos) return true;
  return false;
}

std::string url(std::string_view u) {
  std::string out;
  std::size_t authority = 0;
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) authority = scheme + 3;
  const std::size_t authority_end = std::min(u.find_first_of("/?#", authority), u.size());
  const std::string_view auth = u.substr(authority, authority_end - authority);
  const std::size_t at = authority > 0 ? auth.rfind('@') : std::string_view::npos;
  if (at != std::string_view::npos && at > 0) {
    out.append(u.substr(0, authority));
    out.append(kMask);
    out.append(u.substr(authority + at, authority_end - authority - at));
  } else {
    out.append(u.substr(0, authority_end));
  }
  std::string_view rest = u.substr(authority_end);
  const std::size_t hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  const std::size_t q = before_fragment.find('?');
  out.append(before_fragment.substr(0, q));
  if (q != std::string_view::npos) {
    out.push_back('?');
    if (q + 1 < before_fragment.size()) out.append(kMask);
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    if (hash + 1 < rest.size()) out.append(kMask);
  }
  return out;
}

std::vector<std::string> args(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  bool after_credential_flag = false;
  for (const auto& a : in) {
    const bool masked_by_flag = after_credential_flag;
    after_credential_flag = false;
    if (masked_by_flag || !graph::scan_secrets(a).empty()) {
      out.emplace_back(kMask);
      continue;
    }
    const std::size_t eq = a.find('=');
    if (eq != std::string::npos && is_credential_name(std::string_view(a).substr(0, eq))) {
      out.push_back(a.substr(0, eq + 1) + std::string(kMask));
      continue;
    }
    // "--api-key VALUE": the value is the next argument.
    if (eq == std::string::npos && a.size() > 1 && a.front() == '-' && is_credential_name(a))
      after_credential_flag = true;
    out.push_back(a);
  }
  return out;
}

McpServerRecord server(McpServerRecord r) {
  r.url = url(r.url);
  r.args = args(r.args);
  return r;
}

}  // namespace zentu::posture::redact
