/*
 * Writes, creates and reads whole files through POSIX descriptors, reporting failures as values.
 * write_atomic fills a temporary file beside the target and renames it into place, while
 * create_new opens the final name directly and removes it if writing fails. replace_through_links
 * first walks symbolic links to the real name, then hands that name to write_atomic and sets the
 * mode afterwards. The temporary-name counter is the one piece of state shared between calls.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace zentu::util::file {

namespace {

std::string failure(std::string_view step, const std::filesystem::path& p, int err) {
  return std::string(step) + " " + p.string() + ": " + std::strerror(err);
}

// Loops because write may take only part of the data. On false, errno still holds the cause, so
// callers must read it before another system call.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

util::Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                             unsigned mode) {
  // Shared by all threads of the process, so two concurrent calls draw different numbers and thus
  // different temporary names.
  static std::atomic<unsigned> counter{0};
  // The temporary file must sit in the target's own folder, since rename cannot cross file
  // systems. A bare name such as "a.txt" has no parent and uses ".".
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string stem = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";

  // A name no other writer uses: the pid and a counter, with O_EXCL in case
  // a crashed process with the same pid left one behind.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (stem + std::to_string(counter.fetch_add(1)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // Only a name already taken is worth another attempt with the next number; other errors, such
    // as a missing folder, would just repeat.
    if (fd < 0 && errno != EEXIST) return util::unexpected(failure("cannot create", tmp, errno));
  }
  if (fd < 0) return util::unexpected(failure("cannot create", tmp, EEXIST));

  auto abandon = [&](std::string_view step, const std::filesystem::path& p) {
    // Saved first, because close and unlink may overwrite errno before the message is built.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return util::unexpected(failure(step, p, err));
  };
  if (!write_all(fd, content)) return abandon("cannot write", tmp);
  // The data must be on disk before the rename; otherwise a crash could leave the final name on a
  // file whose content never arrived.
  if (::fsync(fd) != 0) return abandon("cannot flush", tmp);
  const int closed = ::close(fd);
  // Tells abandon that the descriptor is gone, so a failed close or rename does not close it
  // again, when another thread may already have the same number.
  fd = -1;
  if (closed != 0) return abandon("cannot close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("cannot replace", path);

  // The rename itself reaches the disk with the folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening or flushing the folder is best effort: the rename has already taken place, so a
  // failure here is not reported.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

util::Result<void, std::error_code> create_new(const std::filesystem::path& path, std::string_view content,
                                               unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return util::unexpected(std::error_code(errno, std::generic_category()));
  // The first error is the one kept: a later step records its own errno only while err is 0, and
  // close runs in either case.
  int err = write_all(fd, content) ? 0 : errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return util::unexpected(std::error_code(err, std::generic_category()));
  }
  return {};
}

util::Result<std::string, std::error_code> read_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  auto os_error = [] { return util::unexpected(std::error_code(errno, std::generic_category())); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  std::string out;
  struct stat st {};
  // The size only guides the reservation, capped at max_bytes. The loop below reads until the
  // limit or end of file, so a file that grows or reports size 0 is still read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(max_bytes, static_cast<std::size_t>(st.st_size)));
  char buf[16 * 1024];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return util::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Links deeper than this are a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

// The name a chain of links at `p` ends in; `p` itself when it is no link
// or does not exist. The end itself may not exist.
util::Result<std::filesystem::path, std::string> follow_links(const std::filesystem::path& p) {
  std::filesystem::path at = p;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return util::unexpected(failure("cannot read the link", at, ec.value()));
    // A relative target counts from the folder of the link, not the working directory: /etc/a
    // pointing to ../x/b gives /etc/../x/b.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return util::unexpected(failure("cannot follow", p, ELOOP));
}

}  // namespace

std::optional<unsigned> mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permission bits together with set-user-ID, set-group-ID and
  // sticky.
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The chmod follows the rename, so an error from it means the content has been replaced but the
// mode has not been set.
util::Result<void, std::string> replace_through_links(const std::filesystem::path& path, std::string_view content,
                                                      std::optional<unsigned> mode) {
  auto target = follow_links(path);
  if (!target) return util::unexpected(target.error());
  if (auto written = write_atomic(*target, content, mode.value_or(0666)); !written) return written;
  // The new file was made under the umask, which can only have taken bits
  // away: give back exactly the ones asked for.
  if (mode && ::chmod(target->c_str(), static_cast<mode_t>(*mode)) != 0)
    return util::unexpected(failure("cannot set the mode of", *target, errno));
  return {};
}

}  // namespace zentu::util::file
