/*
 * Loads the signing keys and revocation lists from a JSON file, then answers which key may sign
 * for an issuer at a given time. Loading checks the opened file, reads it whole, parses it through
 * the record specs below and screens the keys, stopping at the first failure. Lookups are linear
 * scans over the loaded lists and change nothing. Parent envelopes come from a separate in-memory
 * map keyed by digest.
 */
#include "types/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "json/record.hpp"
#include "types/ed25519.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace zentu::json {

template <>
struct RecordSpec<zentu_types::trust::TrustKey> {
  using K = zentu_types::trust::TrustKey;
  static constexpr std::string_view name = "TrustKey";
  static constexpr auto fields =
      std::tuple{field("key_id", &K::key_id, kRequired),         field("algorithm", &K::algorithm, kRequired),
                 field("public_key", &K::public_key, kRequired), field("issuers", &K::issuers, kRequired),
                 field("status", &K::status, kRequired),         field("not_before", &K::not_before, kRequired),
                 field("not_after", &K::not_after, kRequired)};
};

template <>
struct RecordSpec<zentu_types::trust::TrustStore> {
  using S = zentu_types::trust::TrustStore;
  static constexpr std::string_view name = "TrustStore";
  // Only `keys` is marked required; the revocation lists are not.
  static constexpr auto fields =
      std::tuple{field("keys", &S::keys, kRequired), field("revoked_key_ids", &S::revoked_key_ids),
                 field("revoked_task_ids", &S::revoked_task_ids),
                 field("revoked_envelope_digests", &S::revoked_envelope_digests)};
};

}  // namespace zentu::json

namespace zentu_types::trust {

namespace {

using reason::TaskReason;
using zentu::util::unexpected;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Closes the descriptor on every return path of `load`. It must not be copied, since both copies
// would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

zentu::util::Result<TrustStore, TaskReason> TrustStore::load(const std::filesystem::path& path) {
  // Open first and judge the permissions of what was opened, so the file
  // cannot be swapped between the check and the read.
  Fd fd;
  do {
    // Without blocking: a FIFO would hold the open until a writer came.
    fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd.fd < 0 && errno == EINTR);
  if (fd.fd < 0) return unexpected(TaskReason::TaskKeyUntrusted);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return unexpected(TaskReason::TaskKeyUntrusted);
  // The non-blocking open can succeed on a FIFO or a directory, so anything but a regular file is
  // turned away here.
  if (!S_ISREG(st.st_mode)) return unexpected(TaskReason::TaskKeyUntrusted);
  // Octal 022 is the write bit of group and others: mode 0644 passes, while 0664 leaves 020 and is
  // refused.
  if ((st.st_mode & 022) != 0) return unexpected(TaskReason::TaskKeyUntrusted);

  std::string text;
  // The size is only a hint for the allocation; the loop below reads until end of file, even if
  // the file has grown since.
  if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(TaskReason::TaskKeyUntrusted);  // a directory ends here (EISDIR)
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }

  auto store = zentu::json::read_text<TrustStore>(text);
  if (!store) return unexpected(TaskReason::TaskMalformed);
  // A small-order key verifies a forged signature for every envelope.
  for (const TrustKey& key : store->keys) {
    const auto raw = zentu::util::crypto::base64url_decode(key.public_key);
    if (raw && ed25519::is_small_order(*raw)) return unexpected(TaskReason::TaskMalformed);
  }
  return std::move(*store);
}

zentu::util::Result<const TrustKey*, TaskReason> TrustStore::find_active(std::string_view key_id,
                                                                         std::string_view issuer,
                                                                         std::string_view now) const {
  // Revocation is tested before the lookup, so a revoked id reports task_key_revoked even when no
  // key is listed under it.
  if (is_key_revoked(key_id)) return unexpected(TaskReason::TaskKeyRevoked);
  // Only the first key with this id counts; a later duplicate is not tried when the first one
  // fails the checks below.
  auto it = std::find_if(keys.begin(), keys.end(), [&](const TrustKey& k) { return k.key_id == key_id; });
  if (it == keys.end()) return unexpected(TaskReason::TaskKeyUntrusted);
  const TrustKey& key = *it;
  if (key.algorithm != envelope::kAlgorithm || key.status != "active" || !contains(key.issuers, issuer))
    return unexpected(TaskReason::TaskKeyUntrusted);
  // Compared as points in time: as texts, an offset or a missing fraction
  // would move the window's ends.
  auto at = zentu::util::time::parse_rfc3339(now);
  auto from = zentu::util::time::parse_rfc3339(key.not_before);
  auto until = zentu::util::time::parse_rfc3339(key.not_after);
  if (!at || !from || !until) return unexpected(TaskReason::TaskMalformed);
  // Both comparisons are strict, so an instant equal to either end of the window is accepted.
  if (*at < *from || *until < *at) return unexpected(TaskReason::TaskKeyUntrusted);
  // Points into `keys`, so it is valid only while the store lives and that vector is not changed.
  return &key;
}

bool TrustStore::is_key_revoked(std::string_view key_id) const { return contains(revoked_key_ids, key_id); }
// `find_active` consults only the key list; callers must ask about revoked tasks and envelopes
// themselves.
bool TrustStore::is_task_revoked(std::string_view task_id) const { return contains(revoked_task_ids, task_id); }
bool TrustStore::is_envelope_revoked(std::string_view digest) const {
  return contains(revoked_envelope_digests, digest);
}

std::optional<envelope::TaskEnvelope> MemoryParentStore::get(std::string_view digest) const {
  // The map's transparent comparator lets the view be looked up without building a string.
  auto it = envelopes.find(digest);
  if (it == envelopes.end()) return std::nullopt;
  return it->second;
}

}  // namespace zentu_types::trust
