/*
 * Deletes expired values from the local store on a background thread. The worker sweeps once at
 * start and then at every interval until it is stopped, destroyed or assigned over. Each sweep
 * walks the table in one write transaction. A mutex-guarded flag and a condition variable carry
 * the stop request, and stopping waits for a sweep in progress.
 */
#include "cache/eviction.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cache/encoding.hpp"
#include "telemetry/log.hpp"
#include "util/lmdb_txn.hpp"
#include "util/thread_name.hpp"

namespace zentu::cache::eviction {

namespace {

constexpr const char* kTarget = "zentu_proxy::cache::eviction";

using Clock = std::chrono::steady_clock;

Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) {
  // Compares against the remaining room first, since adding a huge interval would overflow the
  // signed clock count.
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// Needs at least 8 bytes. A set top bit yields a negative number, which sweep_stale treats as no
// expiry.
std::int64_t read_be64(std::string_view v) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | static_cast<unsigned char>(v[i]);
  return static_cast<std::int64_t>(x);
}

void sweep_once(const store::Store& store) {
  const store::LocalStore* local = store.local();
  if (local == nullptr) return;  // Redis entries expire in the server
  auto r = sweep_stale(*local->database(), encoding::unix_nanos());
  // A failure is only logged, so the next tick tries again.
  if (!r) {
    const std::string msg = "cache sweep failed: " + r.error().to_string();
    ZLOG_ERROR(kTarget, msg);
  } else if (*r > 0) {
    ZLOG_DEBUG(kTarget, "swept stale cache entries", {"evicted", *r});
  }
}

}  // namespace

// Lives on the heap so that the thread's pointer to it survives a move of the EvictionWorker.
struct EvictionWorker::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};

EvictionWorker::EvictionWorker(EvictionWorker&&) noexcept = default;

EvictionWorker::~EvictionWorker() { stop(); }

EvictionWorker& EvictionWorker::operator=(EvictionWorker&& other) noexcept {
  if (this != &other) {
    // Our own thread must be joined first: destroying a joinable std::thread ends the program.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void EvictionWorker::stop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mutex);
    // Set under the mutex so the wake-up cannot slip between the thread's check and its wait. The
    // state is freed only after the join, because the thread uses it to the end.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

EvictionWorker start_eviction_worker(store::Store store, util::Duration interval) {
  EvictionWorker w;
  // A zero interval would make every tick due at once; the returned worker has no thread, and
  // stopping it does nothing.
  if (store.ttl().is_zero() || interval.is_zero()) return w;
  w.state_ = std::make_unique<EvictionWorker::State>();
  EvictionWorker::State* st = w.state_.get();
  const auto period = interval.to_chrono();
  st->thread = std::thread([st, period, store = std::move(store)] {
    util::set_thread_name("zentu-evict");
    auto next = Clock::now();  // the first tick is due at once
    std::unique_lock lk(st->mutex);
    for (;;) {
      if (st->cv.wait_until(lk, next, [st] { return st->stopping; })) return;
      // Released during the sweep so that stop() can set its flag meanwhile.
      lk.unlock();
      sweep_once(store);
      lk.lock();
      // Ticks stay on their grid, so a sweep that overran makes the next
      // one due at once.
      next = saturating_add(next, period);
    }
  });
  return w;
}

util::Result<std::uint64_t, store::StoreError> sweep_stale(const store::Database& db, std::int64_t now) {
  using store::StoreError;
  util::lmdb::Txn txn;
  int rc = txn.begin(db.env, false);
  if (rc != 0) return util::unexpected(StoreError(StoreError::Kind::Transaction, mdb_strerror(rc)));
  MDB_cursor* cur = nullptr;
  if ((rc = mdb_cursor_open(txn.get(), db.dbi, &cur)) != 0)
    return util::unexpected(StoreError(StoreError::Kind::Table, mdb_strerror(rc)));
  std::uint64_t removed = 0;
  MDB_val k, v;
  rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  while (rc == 0) {
    const std::string_view value(static_cast<const char*>(v.mv_data), v.mv_size);
    if (value.size() >= 8 && value[0] != '{') {
      const std::int64_t expiry = read_be64(value);
      // With now at 1000, an expiry of 999 is deleted and 1000 stays, matching is_dead.
      if (expiry > 0 && expiry < now) {
        if ((rc = mdb_cursor_del(cur, 0)) != 0) break;
        ++removed;
      }
    }
    // After a delete the cursor already stands on the next row; MDB_NEXT
    // then yields that row rather than skipping it.
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cur);
  // MDB_NOTFOUND is the normal end of the walk, also for an empty table.
  if (rc != MDB_NOTFOUND) return util::unexpected(StoreError(StoreError::Kind::Storage, mdb_strerror(rc)));
  // Nothing changed: the transaction is aborted, skipping the commit and
  // its disk sync.
  if (removed == 0) return removed;
  if ((rc = txn.commit()) != 0) return util::unexpected(StoreError(StoreError::Kind::Commit, mdb_strerror(rc)));
  return removed;
}

}  // namespace zentu::cache::eviction
