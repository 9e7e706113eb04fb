#pragma once
// Words put into a command line that a user pastes into a shell.

#include <string>
#include <string_view>

namespace zentu::util::shell {

// The text unchanged when every byte is an ASCII letter, digit or one of
// "_@%+=:,./-" (nothing a shell reads specially); otherwise the text in
// single quotes, each single quote written as '\''. Empty text gives ''.
std::string quote_word(std::string_view text);

}  // namespace zentu::util::shell
