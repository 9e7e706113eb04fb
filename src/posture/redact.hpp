#pragma once
// What posture output may show: the configuration files hold credentials in
// URLs, arguments and command strings, and the report goes to terminals,
// JSON files and the dashboard. Digests and drift are computed on the raw
// values; every text the report shows passes through the masking here.
//
// The masking works on the words of a text (runs without white space) and
// replaces with "***":
// - in every URL (with a scheme, or "//", or user:password@host without
//   one), read as browsers' URL parsers read it: its user information, its
//   query and fragment, and path segments that name or follow a credential;
// - the value of a pair name=value or name:value whose name is a credential
//   name (query parameters, assignments, JSON members, "Authorization:"
//   headers and the like), up to the end of the value or of its quotes;
// - the value after an option named like a credential ("--token X",
//   "--auth X", "-p X", "-pX");
// - each piece of text in which a secret recogniser fires, and the whole
//   text when one still fires on what is left.

#include <string>
#include <string_view>
#include <vector>

#include "posture/report.hpp"

namespace zentu::posture::redact {

inline constexpr std::string_view kMask = "***";

// True when the ASCII upper-cased name holds KEY, TOKEN, SECRET or PASSWORD:
// the environment variables the inline-secret rule reports.
bool is_credential_name(std::string_view name);

// True for the names whose values the masking hides: a credential name, or
// one holding AUTH, COOKIE, CREDENTIAL, PASSWD or PASSPHRASE, or one of P,
// PW, PASS (ASCII letters in any case).
bool is_credential_option(std::string_view name);

// The masking of one free text (a command string, a detail, a path).
std::string text(std::string_view text);

// A URL as such parsers read it: without leading and trailing controls and
// blanks and without tabs and line breaks anywhere, then masked.
std::string url(std::string_view url);

// A launch: the command string and the arguments. An option at the end of
// one part hides the next part; a credential header or assignment that is a
// whole argument hides the rest of that argument.
struct Launch {
  std::string command;
  std::vector<std::string> args;
};
Launch launch(std::string_view command, const std::vector<std::string>& args);

// The arguments alone, as launch() masks them.
std::vector<std::string> args(const std::vector<std::string>& args);

// The record with every text it shows masked; digests and flags as they are.
McpServerRecord server(McpServerRecord record);

// The finding with its subject and detail masked.
Finding finding(Finding f);

}  // namespace zentu::posture::redact
