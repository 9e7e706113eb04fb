#pragma once
// What posture output may show of a server's launch description: the
// configuration files hold credentials in URLs and arguments, and the report
// goes to terminals, JSON files and the dashboard. Digests and drift are
// computed on the raw values; only what is shown is redacted.

#include <string>
#include <string_view>
#include <vector>

#include "posture/report.hpp"

namespace zentu::posture::redact {

inline constexpr std::string_view kMask = "***";

// True when the ASCII upper-cased name holds KEY, TOKEN, SECRET or PASSWORD.
bool is_credential_name(std::string_view name);

// The URL with its user information, query and fragment, where present and
// not empty, each replaced by "***".
std::string url(std::string_view url);

// The arguments with "***" for: an argument in which a secret detector
// fires; the value of a NAME=VALUE argument whose name is a credential name;
// the argument after a flag (an argument starting with "-") whose name is a
// credential name.
std::vector<std::string> args(const std::vector<std::string>& args);

// The record with its URL and arguments redacted; everything else as is.
McpServerRecord server(McpServerRecord record);

}  // namespace zentu::posture::redact
