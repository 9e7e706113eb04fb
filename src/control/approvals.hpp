#pragma once
// Time-limited approvals of single tool calls, granted by a human, and the
// bounded list of calls waiting for one. Kept in memory only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zentu::control::approvals {

// One call waiting for approval.
struct PendingApproval {
  std::string server;
  std::string tool;
  std::string args_hash;
  std::string task_id;
  std::string schema_digest;
  std::string session;
  std::string reason;                 // as given when the call was first noted
  std::string at;                     // when it was first noted (UTC RFC 3339)
  util::Clock::time_point last_seen;  // when it was last noted; never written out
};

// The body of a grant request. An absent or null optional text is empty; an
// empty session grants the call in every session.
struct ApprovalGrantBody {
  std::string server;
  std::string tool;
  std::string args_hash;
  std::optional<std::string> task_id;
  std::optional<std::string> schema_digest;
  std::optional<std::string> session;
  std::optional<std::uint64_t> ttl_secs;  // absent or null: 300

  // Reads the JSON object (or the array of the seven values in order).
  static util::Result<ApprovalGrantBody, json::ReadError> parse(std::string_view text);
  // ttl_secs as a duration, 300 seconds when absent (saturating far above
  // the longest grant, so a huge value cannot overflow).
  util::Clock::duration ttl() const;
};

class ApprovalStore {
 public:
  static constexpr std::chrono::seconds kDefaultTtl{300};
  static constexpr std::chrono::seconds kMaxTtl{3600};
  static constexpr std::chrono::milliseconds kMinTtl{1};
  static constexpr std::size_t kMaxPending = 200;
  // Pending calls not noted again for this long are no longer listed.
  static constexpr std::chrono::seconds kPendingWindow{1800};
  // Live grants held at most; past it the one expiring soonest goes.
  static constexpr std::size_t kMaxGrants = 10000;

  explicit ApprovalStore(std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());

  ApprovalStore(const ApprovalStore&) = delete;
  ApprovalStore& operator=(const ApprovalStore&) = delete;

  // True when an unexpired grant covers the call: one for its session, or
  // one granted without a session. Never fails.
  bool check(std::string_view server, std::string_view tool, std::string_view args_hash, std::string_view task_id,
             std::string_view schema_digest, std::string_view session);

  // Grants the call for `ttl`, bounded to 1 ms ..= 3600 s, replacing an
  // earlier grant of the same call; clears its pending entries (the one of
  // the same session and the one without session).
  void grant(std::string_view server, std::string_view tool, std::string_view args_hash, std::string_view task_id,
             std::string_view schema_digest, std::string_view session, util::Clock::duration ttl);

  // Notes a call waiting for approval: a new one with this reason and the
  // current time, a known one (listed or not) only as seen again. At most
  // kMaxPending are held; past it the least recently noted goes.
  void note_pending(std::string_view server, std::string_view tool, std::string_view args_hash,
                    std::string_view task_id, std::string_view schema_digest, std::string_view session,
                    std::string_view reason);

  // The calls noted within the last 30 minutes, most recently noted first;
  // older ones stay held but are not listed.
  std::vector<PendingApproval> pending() const;

  // The numbers of grants and pending entries held, expired ones included.
  std::size_t grant_count() const;
  std::size_t pending_count() const;

 private:
  struct PendingSlot {
    PendingApproval entry;
    std::uint64_t noted = 0;  // order of noting, for equal clock readings
  };

  std::shared_ptr<const util::Clock> clock_;

  mutable std::mutex grants_mu_;
  std::unordered_map<std::string, util::Clock::time_point> grants_;  // key -> expiry

  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, PendingSlot> pending_;
  std::uint64_t next_noted_ = 0;
};

}  // namespace zentu::control::approvals

template <>
struct zentu::json::RecordSpec<zentu::control::approvals::ApprovalGrantBody> {
  using B = zentu::control::approvals::ApprovalGrantBody;
  static constexpr std::string_view name = "ApprovalGrantBody";
  static constexpr auto fields = std::tuple{zentu::json::field("server", &B::server, zentu::json::kRequired),
                                            zentu::json::field("tool", &B::tool, zentu::json::kRequired),
                                            zentu::json::field("args_hash", &B::args_hash, zentu::json::kRequired),
                                            zentu::json::field("task_id", &B::task_id),
                                            zentu::json::field("schema_digest", &B::schema_digest),
                                            zentu::json::field("session", &B::session),
                                            zentu::json::field("ttl_secs", &B::ttl_secs)};
};
