#include "posture/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "posture/report.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::posture::files {

namespace {

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ReadResult fail(ReadStatus s, std::string why) { return ReadResult{s, {}, std::move(why)}; }

// Opens a regular file for reading: stat first, so a device or FIFO is never
// opened, then fstat again on what was opened, in case the name was swapped
// in between. O_NONBLOCK keeps even that case from waiting for a writer.
ReadResult open_regular(const std::filesystem::path& p, std::uint64_t max_bytes, Fd& fd, std::uint64_t& size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int err = errno;
    return fail(err == ENOENT || err == ENOTDIR ? ReadStatus::Missing : ReadStatus::Failed, std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::NotRegular, "not a regular file");
  fd.fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd.fd < 0) return fail(ReadStatus::Failed, std::strerror(errno));
  if (::fstat(fd.fd, &st) != 0) return fail(ReadStatus::Failed, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::NotRegular, "not a regular file");
  size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return fail(ReadStatus::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
  return ReadResult{ReadStatus::Ok, {}, {}};
}

// Reads up to `limit` bytes in pieces, handing each to `sink`; false on a
// read error or when the file holds more than `limit` (it grew).
template <class Sink>
bool read_pieces(int fd, std::uint64_t limit, Sink sink) {
  char buf[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return false;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

bool is_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReadResult read_regular(const std::filesystem::path& p, std::uint64_t max_bytes) {
  Fd fd;
  std::uint64_t size = 0;
  ReadResult r = open_regular(p, max_bytes, fd, size);
  if (r.status != ReadStatus::Ok) return r;
  r.content.reserve(static_cast<std::size_t>(size));
  if (!read_pieces(fd.fd, max_bytes, [&](std::string_view piece) { r.content.append(piece); }))
    return fail(ReadStatus::Failed, "read failed or the file grew past the limit");
  return r;
}

bool read_in_pieces(const std::filesystem::path& p, const std::function<void(std::string_view)>& sink) {
  Fd fd;
  std::uint64_t size = 0;
  if (open_regular(p, UINT64_MAX, fd, size).status != ReadStatus::Ok) return false;
  char buf[64 * 1024];
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t n = ::read(fd.fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // it shrank
    left -= static_cast<std::uint64_t>(n);
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return true;
}

std::string digest_file(const std::filesystem::path& p, std::uint64_t max_bytes) {
  Fd fd;
  std::uint64_t size = 0;
  if (open_regular(p, max_bytes, fd, size).status != ReadStatus::Ok) return "";
  util::crypto::Sha256 hash;
  if (!read_pieces(fd.fd, max_bytes, [&](std::string_view piece) { hash.update(piece); })) return "";
  const auto digest = hash.finish();
  return util::crypto::hex_lower(digest.data(), 8);
}

std::string path_text(const std::filesystem::path& p) { return util::unicode::to_valid_utf8(p.native()); }

std::optional<std::string> env_nonempty_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !util::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace zentu::posture::files
