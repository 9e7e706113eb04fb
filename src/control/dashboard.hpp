#pragma once
// The dashboard page and the program icon, both built into the binary and
// served from memory.

#include <string_view>

namespace zentu::control::dashboard {

// The page (UTF-8 HTML with its style sheet and script inline).
std::string_view page_html();

// The icon: a 128 by 128 PNG, 8-bit RGBA, not interlaced. Drawn once, on the
// first call, and kept for the life of the process.
std::string_view icon_png();

}  // namespace zentu::control::dashboard
