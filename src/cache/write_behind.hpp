#pragma once
// Cache writes taken off the request path: a single background thread takes
// everything queued and writes it in one go (one transaction, so one disk
// sync, for the file store; one command after another for Redis). Until an
// entry is written it stays readable from memory, so a request sent right
// after the write was queued still finds it.

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include "cache/entry.hpp"
#include "cache/redis_store.hpp"
#include "cache/store.hpp"
#include "util/result.hpp"

namespace zentu::cache::store {

// Beyond either bound an entry is written at once by the caller that hands
// it in: nothing is dropped, and a disk that cannot keep up slows the
// writers down instead of growing memory.
inline constexpr std::size_t kMaxQueuedEntries = 4096;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;  // of raw_sse

struct WriteBehindLimits {
  std::size_t max_entries = kMaxQueuedEntries;
  std::size_t max_bytes = kMaxQueuedBytes;
};

class WriteBehind {
 public:
  using Done = WriteDone;

  explicit WriteBehind(LocalStore backend, WriteBehindLimits limits = {});
  explicit WriteBehind(redis_store::RedisStore backend, WriteBehindLimits limits = {});
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Writes everything still queued, then stops the thread. When the last
  // owner goes away inside a `done` on the writer thread itself, the thread
  // is left to finish the queue on its own.
  ~WriteBehind();

  // Queues the entry; `done` (may be empty) runs on the writer thread after
  // the write. When the queue is full, writes what is queued plus this entry
  // in the calling thread before returning, and runs the `done`s there.
  void enqueue(entry::Entry e, Done done);
  // Queues the entry when the queue has room and returns true; otherwise
  // returns false and leaves `e` and `done` with the caller.
  bool try_enqueue(entry::Entry& e, Done& done);
  // Writes what is queued plus `e` in the calling thread, in that order, and
  // returns the result for `e`.
  util::Result<void, StoreError> write_now(const entry::Entry& e);
  // The newest entry handed in for the key that is not yet written; null
  // when there is none.
  std::shared_ptr<const entry::Entry> pending(std::string_view key) const;
  // Returns once everything queued before the call is written and its
  // `done` has run. Must not be called from a `done`.
  void flush();

  // Entries waiting for the writer to take them.
  std::size_t queued() const;
  // Keys readable from memory (queued or being written).
  std::size_t pending_keys() const;

 private:
  struct Core;

  void start();

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace zentu::cache::store
