#pragma once
// Whole-file replacement that a reader, or a crash, never sees half done.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zentu::util::file {

// Writes `content` to a new temporary file in the folder of `path`, flushes
// it to disk, and renames it over `path`; then flushes the folder. A reader
// sees the old content or the new one, never a mix. The folder must exist.
// `mode` is the new file's permission bits before the umask. The error text
// names the step and the path ("cannot write /a/b: No space left on device").
util::Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                             unsigned mode = 0666);

}  // namespace zentu::util::file
