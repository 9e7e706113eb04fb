#pragma once
// Whole-file replacement that a reader, or a crash, never sees half done,
// and bounded whole-file reads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace zentu::util::file {

// Writes `content` to a new temporary file in the folder of `path`, flushes
// it to disk, and renames it over `path`; then flushes the folder. A reader
// sees the old content or the new one, never a mix. The folder must exist.
// `mode` is the new file's permission bits before the umask. The error text
// names the step and the path ("cannot write /a/b: No space left on device").
util::Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                             unsigned mode = 0666);

// Creates `path` with `content`, never replacing anything: the file is made
// exclusively, so an existing file, or a link (even a dangling one), at that
// name is an error (EEXIST) and is not written through. A file that cannot
// be written whole is removed again. `mode` is the permission bits before
// the umask. The error is the system's own.
util::Result<void, std::error_code> create_new(const std::filesystem::path& path, std::string_view content,
                                               unsigned mode = 0666);

// The file's content up to `max_bytes` bytes: a longer file gives its first
// `max_bytes`, so a caller that refuses more than max_bytes - 1 can tell, and a
// huge file or a device cannot exhaust memory. The error is the system's own
// (a missing file, a folder, no permission).
util::Result<std::string, std::error_code> read_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// The permission bits of the file `path` names, links followed; none when
// it cannot be looked up.
std::optional<unsigned> mode_of(const std::filesystem::path& path);

// Replaces, with write_atomic, the file that `path` names through any chain
// of symbolic links (the links stay), for another program's configuration,
// which a user may keep linked from elsewhere. With a `mode` the file gets
// exactly those bits; without one, the default bits under the umask.
util::Result<void, std::string> replace_through_links(const std::filesystem::path& path, std::string_view content,
                                                      std::optional<unsigned> mode);

}  // namespace zentu::util::file
