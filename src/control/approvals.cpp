/*
 * Remembers which tool calls have been approved and which still wait, keying each call by its six
 * texts. A lookup accepts a grant for the call's own session or one made without a session, and
 * granting a call also takes it off the waiting list. Grants and pending entries live in two maps
 * under separate mutexes, which are never held together, so their order cannot deadlock. Expired
 * grants go lazily, when a lookup meets them or the next grant sweeps the map.
 */
#include "control/approvals.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "flight_recorder/event.hpp"

namespace zentu::control::approvals {

namespace {

using Clock = util::Clock;

// The six texts of a call, each with its length in front, so no two
// different calls can share a key whatever bytes their texts hold.
std::string approval_key(std::initializer_list<std::string_view> texts) {
  std::size_t size = 0;
  // The 8 is only an allowance for the length digits and the colon; a longer prefix just makes the
  // string grow.
  for (auto t : texts) size += t.size() + 8;
  std::string key;
  key.reserve(size);
  for (auto t : texts) {
    // "ab","c" gives "2:ab1:c" while "a","bc" gives "1:a2:bc"; plain joining would make both
    // "abc".
    key += std::to_string(t.size());
    key += ':';
    key += t;
  }
  return key;
}

// Whether the grant under `key` is in force; an expired one found is
// dropped on the way.
bool live(std::unordered_map<std::string, Clock::time_point>& grants, const std::string& key, Clock::time_point now) {
  auto it = grants.find(key);
  if (it == grants.end()) return false;
  // The expiry instant itself is already outside the grant, matching the <= in the sweep that
  // grant() does.
  if (now < it->second) return true;
  grants.erase(it);
  return false;
}

}  // namespace

util::Result<ApprovalGrantBody, json::ReadError> ApprovalGrantBody::parse(std::string_view text) {
  return json::read_text<ApprovalGrantBody>(text);
}

util::Clock::duration ApprovalGrantBody::ttl() const {
  if (!ttl_secs) return ApprovalStore::kDefaultTtl;
  // Anything above the longest grant is cut to it anyway.
  constexpr std::uint64_t cap = 2 * static_cast<std::uint64_t>(ApprovalStore::kMaxTtl.count());
  // The cut to 7200 seconds comes before the cast, since a huge unsigned value could turn negative
  // or overflow the clock's finer unit. The result may still exceed the maximum; grant() does the
  // final clamp.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*ttl_secs, cap)));
}

ApprovalStore::ApprovalStore(std::shared_ptr<const util::Clock> clock) : clock_(std::move(clock)) {}

bool ApprovalStore::check(std::string_view server, std::string_view tool, std::string_view args_hash,
                          std::string_view task_id, std::string_view schema_digest, std::string_view session) {
  const auto now = clock_->now();
  const std::string key = approval_key({server, tool, args_hash, task_id, schema_digest, session});
  std::lock_guard lock(grants_mu_);
  if (live(grants_, key, now)) return true;
  // With an empty session the first key was already the sessionless one, so a second lookup would
  // repeat it.
  if (!session.empty()) {
    const std::string any_session = approval_key({server, tool, args_hash, task_id, schema_digest, {}});
    if (live(grants_, any_session, now)) return true;
  }
  return false;
}

void ApprovalStore::grant(std::string_view server, std::string_view tool, std::string_view args_hash,
                          std::string_view task_id, std::string_view schema_digest, std::string_view session,
                          util::Clock::duration ttl) {
  // A zero or negative ttl becomes 1 ms rather than an expiry in the past.
  ttl = std::clamp<Clock::duration>(ttl, kMinTtl, kMaxTtl);
  const std::string key = approval_key({server, tool, args_hash, task_id, schema_digest, session});
  {
    std::lock_guard lock(grants_mu_);
    const auto now = clock_->now();
    // Sweeping before the size test keeps expired entries from pushing out a grant still in force.
    std::erase_if(grants_, [&](const auto& g) { return g.second <= now; });
    // Renewing a held key adds no entry, so it needs no room and evicts nothing.
    if (grants_.size() >= kMaxGrants && !grants_.contains(key)) {
      auto soonest = std::min_element(grants_.begin(), grants_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      grants_.erase(soonest);
    }
    grants_[key] = now + ttl;
  }
  const std::string any_session = approval_key({server, tool, args_hash, task_id, schema_digest, {}});
  std::lock_guard lock(pending_mu_);
  pending_.erase(key);
  pending_.erase(any_session);
}

void ApprovalStore::note_pending(std::string_view server, std::string_view tool, std::string_view args_hash,
                                 std::string_view task_id, std::string_view schema_digest, std::string_view session,
                                 std::string_view reason) {
  std::string key = approval_key({server, tool, args_hash, task_id, schema_digest, session});
  std::lock_guard lock(pending_mu_);
  const auto now = clock_->now();
  // Calls not seen for a while stay held (only the listing leaves them out),
  // so one noted again keeps its first reason and time; the bound below is
  // what keeps the map small.
  const std::uint64_t noted = next_noted_++;
  // The reason passed for a known call is ignored; only its place in the recency order changes.
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second.entry.last_seen = now;
    it->second.noted = noted;
  } else {
    PendingApproval p{std::string(server),
                      std::string(tool),
                      std::string(args_hash),
                      std::string(task_id),
                      std::string(schema_digest),
                      std::string(session),
                      std::string(reason),
                      flight_recorder::now_rfc3339(),
                      now};
    pending_.emplace(std::move(key), PendingSlot{std::move(p), noted});
  }
  while (pending_.size() > kMaxPending) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      // The counter breaks ties between equal clock readings, so the entry just noted is never the
      // one evicted.
      return std::tie(a.second.entry.last_seen, a.second.noted) < std::tie(b.second.entry.last_seen, b.second.noted);
    });
    pending_.erase(oldest);
  }
}

std::vector<PendingApproval> ApprovalStore::pending() const {
  std::vector<const PendingSlot*> recent;
  std::vector<PendingApproval> out;
  const auto now = clock_->now();
  std::lock_guard lock(pending_mu_);
  // The pointers collected here refer into the map and stay valid because the lock is held until
  // the entries have been copied out.
  for (const auto& [_, slot] : pending_) {
    if (now - slot.entry.last_seen < kPendingWindow) recent.push_back(&slot);
  }
  std::sort(recent.begin(), recent.end(), [](const PendingSlot* a, const PendingSlot* b) {
    return std::tie(a->entry.last_seen, a->noted) > std::tie(b->entry.last_seen, b->noted);
  });
  out.reserve(recent.size());
  for (const auto* slot : recent) out.push_back(slot->entry);
  return out;
}

std::size_t ApprovalStore::grant_count() const {
  std::lock_guard lock(grants_mu_);
  return grants_.size();
}

std::size_t ApprovalStore::pending_count() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

}  // namespace zentu::control::approvals
