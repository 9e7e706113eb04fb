#pragma once
// The trust store: the Ed25519 keys that may sign root task envelopes, with
// three revocation lists; and the parent store, the source of parent
// envelopes when a delegated envelope is verified.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/envelope.hpp"
#include "types/reason.hpp"
#include "util/result.hpp"

namespace zentu_types::trust {

struct TrustKey {
  std::string key_id;
  std::string algorithm;   // usable only when "Ed25519"
  std::string public_key;  // 32 bytes, base64url without padding
  std::vector<std::string> issuers;
  std::string status;      // usable only when "active"
  std::string not_before;  // RFC 3339; the window includes both ends
  std::string not_after;
};

class TrustStore {
 public:
  std::vector<TrustKey> keys;
  std::vector<std::string> revoked_key_ids;
  std::vector<std::string> revoked_task_ids;
  // "sha256:" texts of envelope digests.
  std::vector<std::string> revoked_envelope_digests;

  // Reads a trust-store file (JSON; each record an object, or an array of
  // its members in order). A file that cannot be opened or read, or whose
  // permission bits let the group or others write it, is task_key_untrusted;
  // content that is not a trust store is task_malformed. The permissions are
  // those of the file actually opened (symbolic links followed).
  static zentu::util::Result<TrustStore, reason::TaskReason> load(const std::filesystem::path& path);

  // The first key listed under `key_id`, when it may sign for `issuer` at
  // `now` (RFC 3339 text): a revoked key id is task_key_revoked; no such
  // key, or one that is not an active Ed25519 key of that issuer within its
  // window, is task_key_untrusted. The window's ends and `now` are compared
  // as instants; a time that does not parse is task_malformed.
  zentu::util::Result<const TrustKey*, reason::TaskReason> find_active(std::string_view key_id, std::string_view issuer,
                                                                       std::string_view now) const;

  bool is_key_revoked(std::string_view key_id) const;
  bool is_task_revoked(std::string_view task_id) const;
  bool is_envelope_revoked(std::string_view digest) const;
};

// Parent envelopes by envelope digest.
class ParentStore {
 public:
  virtual ~ParentStore() = default;
  // A copy of the envelope stored under this digest (exact match), or none.
  virtual std::optional<envelope::TaskEnvelope> get(std::string_view digest) const = 0;
};

// Filled once (each envelope under its own digest), then only read.
class MemoryParentStore : public ParentStore {
 public:
  std::map<std::string, envelope::TaskEnvelope, std::less<>> envelopes;

  std::optional<envelope::TaskEnvelope> get(std::string_view digest) const override;
};

}  // namespace zentu_types::trust
