#pragma once
// How the scanners touch the file system: only regular files are opened (a
// FIFO would block the scan, a device could be endless), and every read has
// a size bound.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentu::posture::files {

// Configuration, skill and instruction files above this count as unreadable.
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

// posture::short_sha256 of a regular file's bytes, read in pieces; empty
// when the file cannot be read, is not regular or is above `max_bytes`.
std::string digest_file(const std::filesystem::path& p, std::uint64_t max_bytes = kMaxExecutable);

// The path as UTF-8 text: its bytes, each ill-formed sequence as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// An environment variable that is set to valid UTF-8 text and is not empty.
std::optional<std::string> env_nonempty_text(const char* name);

}  // namespace zentu::posture::files
