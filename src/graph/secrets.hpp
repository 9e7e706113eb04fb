#pragma once
// Recognisers of credential material in a text and of paths of files that
// hold credentials. Pure functions: the session graph labels tool calls with
// them, and the attack corpus runs them directly.

#include <cstddef>
#include <string_view>
#include <vector>

namespace zentu::graph {

// Detector names reported by scan_secrets, in the order they are tested.
inline constexpr std::string_view kAwsAccessKey = "aws-access-key";
inline constexpr std::string_view kApiSecretKey = "api-secret-key";
inline constexpr std::string_view kGithubToken = "github-token";
inline constexpr std::string_view kSlackToken = "slack-token";
inline constexpr std::string_view kPemPrivateKey = "pem-private-key";

// The detectors that fire on `text`, each at most once, in the fixed order
// above (not in order of position). The views point at static texts.
std::vector<std::string_view> scan_secrets(std::string_view text);

// True when the path, with ASCII capitals lowered, contains any fragment of
// a credential-bearing file name anywhere (".ssh", ".env", "id_rsa", ...).
bool is_sensitive_path(std::string_view path);

// True when some occurrence of `prefix` is directly followed by at least
// `minimum` token characters (ASCII letters, digits, '_' and '-').
bool contains_prefixed_token(std::string_view text, std::string_view prefix, std::size_t minimum);

}  // namespace zentu::graph
