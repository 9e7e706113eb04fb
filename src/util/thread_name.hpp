#pragma once
// Names the calling thread as the system shows it (top -H, perf, /proc),
// so a profile tells the request path from the background writers. Names
// longer than the system allows are cut; where naming is not supported it
// does nothing.

#include <string_view>

namespace zentu::util {

void set_thread_name(std::string_view name) noexcept;

}  // namespace zentu::util
