#pragma once
// Text the hook puts into shell command lines: the installed hook command,
// which Claude Code runs through a shell, and the approval command that a
// user pastes into one.

#include <string>
#include <string_view>

namespace zentu::hook {

// The text as it stands when every byte is in [A-Za-z0-9_@%+=:,./-] (and it
// is not empty); otherwise in single quotes, each "'" written as '\''.
std::string shell_word(std::string_view text);

}  // namespace zentu::hook
