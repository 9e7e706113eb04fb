#pragma once
// What a tool call is: its class from the tool's name, and the paths, network
// hosts and executables its arguments name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "policy/document.hpp"
#include "policy/engine.hpp"

namespace zentu::policy {

// The class of the first keyword group that occurs in the name (ASCII
// letters lower-cased): credential, destructive, exec, network, write,
// read_only; unknown when none does.
ToolClass classify_tool(std::string_view name);

// The host an http or https URL connects to, read as a WHATWG URL parser
// (the one of Node's fetch) reads it: the scheme in any letter case, with
// any run of "/" and "\\" after it; the authority ends at "/", "\\", "?"
// or "#"; user information (up to the last "@") and the port are dropped;
// the host is percent-decoded, mapped to ASCII (IDNA, lower case), loses a
// trailing dot, and a numeric IPv4 form is written as four decimals. A text
// without such a scheme is read as an authority. May be empty.
std::string url_host(std::string_view url);

// The path of a "file:" URL (scheme in any letter case; "\\" read as "/"):
// its host dropped, percent-decoded, always absolute. None for another text.
std::optional<std::string> file_url_path(std::string_view text);

// One text of a call, read as the tool would: an http or https URL adds its
// non-empty host to `domains`; a "file:" URL adds its path to `paths`; a
// text that starts with "/", "~/", "./" or "../" adds itself to `paths`, and
// so does a relative path (no white space or control character, no scheme,
// and a "/" in it or a leading "."), which the engine resolves against the
// call's working directory.
void text_features(std::string_view text, std::vector<std::string>& paths, std::vector<std::string>& domains);

// Walks every text of the value with `text_features` (arrays in order,
// objects in ascending order of member names, names themselves skipped).
void collect_value_features(const json::Value& value, std::vector<std::string>& paths,
                            std::vector<std::string>& domains);

// Fills the context's paths and domains from the call's arguments, and for
// an exec call (the class must be set already) from the words of its
// command, the text member "command", or "cmd" only when "command" is
// absent; the command's first word is its executable.
void extract_features(const json::Value& arguments, PolicyContext& context);

}  // namespace zentu::policy
