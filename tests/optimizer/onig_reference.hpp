#pragma once
// A regex engine's own answer, for tests that check a hand-written scan
// against the pattern it stands for. In a file of its own: Oniguruma's
// header and the test framework's regex header clash.

#include <string>
#include <string_view>

namespace zentu::testing {

// `text` with every match of `pattern` (Oniguruma syntax, UTF-8) removed,
// leftmost first, not overlapping.
std::string remove_onig_matches(std::string_view pattern, std::string_view text);

}  // namespace zentu::testing
