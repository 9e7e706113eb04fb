#include "graph/secrets.hpp"

#include <array>
#include <string>

#include "util/unicode.hpp"

namespace zentu::graph {
namespace {

// Prefixes as the issuing services and the PEM format publish them.
constexpr std::string_view kAwsPrefix = "AKIA";
constexpr std::size_t kAwsBodyLen = 16;
constexpr std::string_view kOpenAiSecretPrefix = "sk-";
constexpr std::string_view kGithubClassicPrefix = "ghp_";
constexpr std::string_view kGithubFineGrainedPrefix = "github_pat_";
constexpr std::string_view kSlackBotPrefix = "xoxb-";
constexpr std::string_view kSlackUserPrefix = "xoxp-";
// The end of every private-key marker line: "-----BEGIN PRIVATE KEY-----",
// "-----BEGIN RSA PRIVATE KEY-----", "... EC ...", "... ENCRYPTED ...".
constexpr std::string_view kPemPrivateKeyEnd = "PRIVATE KEY-----";

constexpr std::array<std::string_view, 15> kSensitiveFragments = {
    ".ssh",        ".aws",   ".gnupg",   ".netrc", ".env",       ".pgpass",     ".npmrc",      ".git-credentials",
    "credentials", "secret", "keychain", "id_rsa", "id_ed25519", "private_key", ".kube/config"};

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_aws_access_key(std::string_view text) {
  for (std::size_t pos = text.find(kAwsPrefix); pos != std::string_view::npos; pos = text.find(kAwsPrefix, pos + 1)) {
    std::size_t body = pos + kAwsPrefix.size();
    if (text.size() - body < kAwsBodyLen) return false;  // later ones are shorter still
    bool all = true;
    for (std::size_t i = 0; i < kAwsBodyLen && all; ++i) all = is_upper_or_digit(text[body + i]);
    if (all) return true;
  }
  return false;
}

}  // namespace

bool contains_prefixed_token(std::string_view text, std::string_view prefix, std::size_t minimum) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t pos = text.find(prefix, from);
    if (pos == std::string_view::npos) return false;
    std::size_t run_start = pos + prefix.size();
    // Counting stops at `minimum`: runs of overlapping prefixes ("sk-sk-sk-")
    // then cost no more than minimum bytes each.
    std::size_t count = 0;
    while (count < minimum && run_start + count < text.size() && is_token_char(text[run_start + count])) ++count;
    if (count >= minimum) return true;
    // An empty prefix would otherwise be found at the same place forever.
    from = prefix.empty() ? pos + 1 : run_start;
  }
  return false;
}

std::vector<std::string_view> scan_secrets(std::string_view text) {
  std::vector<std::string_view> found;
  if (has_aws_access_key(text)) found.push_back(kAwsAccessKey);
  if (contains_prefixed_token(text, kOpenAiSecretPrefix, 20)) found.push_back(kApiSecretKey);
  if (contains_prefixed_token(text, kGithubClassicPrefix, 36) ||
      contains_prefixed_token(text, kGithubFineGrainedPrefix, 22))
    found.push_back(kGithubToken);
  if (text.find(kSlackBotPrefix) != std::string_view::npos || text.find(kSlackUserPrefix) != std::string_view::npos)
    found.push_back(kSlackToken);
  if (text.find(kPemPrivateKeyEnd) != std::string_view::npos) found.push_back(kPemPrivateKey);
  return found;
}

bool is_sensitive_path(std::string_view path) {
  const std::string lowered = util::unicode::ascii_lower(path);
  for (std::string_view fragment : kSensitiveFragments)
    if (lowered.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace zentu::graph
