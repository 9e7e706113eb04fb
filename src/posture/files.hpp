#pragma once
// How the scanners touch the file system: only regular files are opened (a
// FIFO would block the scan, a device could be endless), and every read has
// a size bound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentu::posture::files {

// Configuration files read whole above this count as unreadable (skill and
// instruction files are read in pieces, whatever their size).
inline constexpr std::uint64_t kMaxTextFile = 64ull << 20;
// Executables above this are not digested.
inline constexpr std::uint64_t kMaxExecutable = 1ull << 30;

enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::string content;  // the whole file when Ok
  std::string error;    // why not, when not Ok
};

// True when the path names a regular file, symbolic links followed.
bool is_regular_file(const std::filesystem::path& p);
// True when the path names a directory, symbolic links followed.
bool is_directory(const std::filesystem::path& p);

// Reads a whole regular file of at most `max_bytes`, links followed. Other
// kinds of file are never opened for reading.
ReadResult read_regular(const std::filesystem::path& p, std::uint64_t max_bytes = kMaxTextFile);

// Reads a regular file, links followed, in pieces of at most 64 KiB handed
// to `sink` in order, up to the size the file had when it was opened (what a
// writer appends meanwhile is not read). False when it is not a regular file
// or cannot be opened or read.
bool read_in_pieces(const std::filesystem::path& p, const std::function<void(std::string_view)>& sink);

// posture::short_sha256 of a regular file's bytes, read in pieces; empty
// when the file cannot be read, is not regular or is above `max_bytes`.
std::string digest_file(const std::filesystem::path& p, std::uint64_t max_bytes = kMaxExecutable);

// The path as UTF-8 text: its bytes, each ill-formed sequence as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// An environment variable that is set to valid UTF-8 text and is not empty.
std::optional<std::string> env_nonempty_text(const char* name);

}  // namespace zentu::posture::files
