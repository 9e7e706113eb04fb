#pragma once
// What a tool call is: its class from the tool's name, and the paths, network
// hosts and executables its arguments name.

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

// The host of a URL's authority: what follows the scheme ("https://" or
// "http://", when present) up to the first "/", "?" or "#", after its last
// "@", before its first ":". May be empty.
std::string url_host(std::string_view url);

// Walks every text of the value (arrays in order, objects in ascending order
// of member names, names themselves skipped): a text that starts with
// "https://" or "http://" adds its non-empty host to `domains`; any other
// that starts with "/", "~/", "./" or "../" adds itself to `paths`.
void collect_value_features(const json::Value& value, std::vector<std::string>& paths,
                            std::vector<std::string>& domains);

// Fills the context's paths and domains from the call's arguments, and for
// an exec call (the class must be set already) its executable: the first
// word of the text member "command", or of "cmd" only when "command" is
// absent.
void extract_features(const json::Value& arguments, PolicyContext& context);

}  // namespace zentu::policy
