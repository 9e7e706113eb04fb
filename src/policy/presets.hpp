#pragma once
// The built-in policies: observe, developer and locked-down.

#include <optional>
#include <string_view>
#include <vector>

#include "policy/document.hpp"

namespace zentu::policy::presets {

// The six rules every non-observe preset carries: no key material, cloud or
// machine credentials, network egress after a sensitive read, and nothing
// from a tool whose definition drifted.
std::vector<Rule> builtin_rules();

// Every class allowed, no rules.
PolicyFile observe();
// read_only, write and network allowed; the other classes asked about.
PolicyFile developer();
// read_only and write asked about; the other classes denied.
PolicyFile locked_down();

// "observe", "developer", "locked-down" or "locked_down" (exactly); none for
// any other text. The `preset` field is always "locked-down" for the last.
std::optional<PolicyFile> by_name(std::string_view name);

}  // namespace zentu::policy::presets
