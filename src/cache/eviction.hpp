#pragma once
// The periodic sweep that removes expired rows from the file store, so that
// entries nobody reads again do not stay in the file for ever.

#include <cstdint>
#include <memory>

#include "cache/store.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace zentu::cache::eviction {

// Owns the background sweep thread. Destroying the handle (or stop()) wakes
// the thread and joins it; an empty handle owns nothing.
class EvictionWorker {
 public:
  EvictionWorker() = default;
  EvictionWorker(EvictionWorker&&) noexcept;
  EvictionWorker& operator=(EvictionWorker&& other) noexcept;
  ~EvictionWorker();

  bool running() const { return state_ != nullptr; }
  void stop();

  struct State;

 private:
  friend EvictionWorker start_eviction_worker(store::Store store, util::Duration interval);
  std::unique_ptr<State> state_;
};

// Starts the sweep thread and returns at once. With a zero TTL (nothing ever
// expires) or a zero interval no thread is started and the store is dropped.
// The first sweep runs at once, then one per interval; ticks missed while a
// sweep ran are made up right away. With a Redis store the ticks do nothing.
[[nodiscard]] EvictionWorker start_eviction_worker(store::Store store, util::Duration interval);

// Removes, in one write transaction, every row whose 8-byte expiry prefix is
// above 0 and below `now` (nanoseconds since the Unix epoch). Unprefixed rows
// (first byte '{') and rows shorter than 8 bytes are kept; payloads are not
// read. Returns the number removed.
util::Result<std::uint64_t, store::StoreError> sweep_stale(const store::Database& db, std::int64_t now);

}  // namespace zentu::cache::eviction
