#pragma once
// The append-only decision log: drafts become sequenced, chained events kept
// in a bounded ring (newest first) and, when opened on the governance
// database, written there too. It also keeps the kill-switch scope.
//
// One lock guards the ring, the chain head, the next sequence number and the
// scope; it is held only for in-memory steps. Database work runs in the
// calling thread after the lock is released.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flight_recorder/event.hpp"
#include "flight_recorder/store.hpp"
#include "util/crypto.hpp"
#include "util/result.hpp"

namespace zentu::flight_recorder {

class FlightRecorder {
 public:
  static constexpr std::uint64_t kDefaultMaxAgeSecs = 604800;
  static constexpr std::uint64_t kMinMaxAgeSecs = 60;

  // A recorder on the governance database file at `path` (directories and
  // file are created when missing). Capacity is raised to at least 1, the
  // maximum age to at least 60 seconds.
  static util::Result<std::shared_ptr<FlightRecorder>, std::string> open(const std::string& path, bool enabled,
                                                                         std::uint64_t capacity,
                                                                         std::uint64_t max_age_secs);
  // A recorder without a database: a fresh random key, an empty log, scope none.
  static std::shared_ptr<FlightRecorder> in_memory(bool enabled, std::uint64_t capacity);

  // The server's recorder: in memory when `state_dir` is blank, else the
  // database in it, falling back to memory (with an error event) when that
  // cannot be opened.
  static std::shared_ptr<FlightRecorder> for_state_dir(std::string_view state_dir, bool enabled, std::uint64_t capacity,
                                                       std::uint64_t max_age_secs);

  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;
  // Writes what is still queued before the database closes.
  ~FlightRecorder();

  // Waits until every recorded event is in the database.
  void flush() const;

  // The recorded event, or nothing when the recorder is disabled. Never fails
  // toward the caller: a failed write is logged and the event is kept.
  std::optional<FlightEvent> record(FlightDraft draft);
  // Copies of the newest max(limit, 1) events, newest first.
  std::vector<FlightEvent> snapshot(std::size_t limit) const;
  // Pretty JSON of every event in the ring, newest first.
  std::string export_json() const;

  void set_kill_scope(KillScope scope);
  // As set_kill_scope, but a failed database write is returned (with the
  // same warning logged) so an operator is not told the change will survive
  // a restart when it will not. The scope applies in memory either way.
  util::Result<void, std::string> set_kill_scope_checked(KillScope scope);
  KillScope kill_scope() const;
  // Adds the halts of `add` to the scope in one step under the lock, so a
  // concurrent setter's halt is never lifted, and persists the result when
  // it changed. Returns the scope that was in force before; the new scope
  // is that scope with `add`'s halts added.
  KillScope widen_kill_scope(KillScope add);

  bool is_enabled() const { return enabled_; }
  bool is_persistent() const { return store_ != nullptr; }

  // The number of events verified, or the first failure's text: the stored
  // chain when there is a database, the ring otherwise.
  util::Result<std::uint64_t, std::string> verify() const;

  // First 16 lowercase hex digits of HMAC-SHA-256(key, text).
  std::string prompt_fingerprint(std::string_view text) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t max_age_secs() const { return max_age_secs_; }

 private:
  FlightRecorder(bool enabled, std::uint64_t capacity, std::uint64_t max_age_secs, const HmacKey& key);

  const std::uint64_t capacity_;
  const std::uint64_t max_age_secs_;
  const HmacKey key_;
  const util::crypto::HmacSha256 hmac_;  // keyed with key_

  // Events are shared between the ring and the write queue: one copy each.
  using Held = std::shared_ptr<const FlightEvent>;

  mutable std::mutex mu_;
  std::deque<Held> ring_;
  std::string last_hash_;
  std::uint64_t next_seq_ = 1;
  KillScope kill_scope_ = KillScope::None;

  // Serialises scope writes so the stored scope is the latest one set.
  std::mutex scope_persist_mu_;

  std::shared_ptr<GovernanceDb> store_;
  const bool enabled_;

  // Database writes run on one background thread, in batches, so a request
  // never waits for a disk sync; events are queued in sequence order.
  void start_writer();
  void writer_loop();
  mutable std::mutex write_mu_;
  mutable std::condition_variable write_cv_;
  mutable std::condition_variable idle_cv_;
  std::vector<Held> write_queue_;
  bool writing_ = false;
  bool stop_writer_ = false;
  // The writer sleeps with nothing queued (a record wakes it) or gathers a
  // batch until the next commit is due (records just queue).
  bool writer_sleeping_ = false;
  mutable bool flush_wanted_ = false;
  std::thread writer_;
};

}  // namespace zentu::flight_recorder
