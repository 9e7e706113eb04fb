#pragma once
// What the command-line tools share, the entry's commands and the hook
// alike: reading their options, the state directory and the current
// directory.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentu::cli {

using Args = std::span<const std::string>;

// The value after the first element equal to `flag`, taken as it stands
// even when it begins with "--"; none when the flag is absent or last.
std::optional<std::string> flag_value(Args args, std::string_view flag);

// True when some element equals `name` exactly.
bool has_switch(Args args, std::string_view name);

// ZENTU_STATE_DIR when it is set to UTF-8 text (the empty text included),
// else the default state directory. Creates nothing.
std::string client_state_dir();

// The current directory, or "." when it cannot be read.
std::string current_dir_text();

// The path of the running executable, or "zentu-proxy" when it cannot be
// determined.
std::string executable_path_text();

}  // namespace zentu::cli
