#include "cache/write_behind.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/log.hpp"
#include "util/thread_name.hpp"

namespace zentu::cache::store {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::cache::store";

using WriteResult = util::Result<void, StoreError>;

struct Item {
  std::shared_ptr<const entry::Entry> entry;
  WriteBehind::Done done;
  std::uint64_t seq = 0;
};

struct Pending {
  std::shared_ptr<const entry::Entry> entry;
  std::uint64_t seq = 0;  // of the newest entry handed in for the key
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using Backend = std::variant<LocalStore, redis_store::RedisStore>;

std::vector<WriteResult> write_all(const Backend& backend, std::span<const entry::Entry* const> entries) {
  if (const auto* local = std::get_if<LocalStore>(&backend)) return local->put_many(entries);
  // Redis has no transaction to share: one command per entry.
  const auto& redis = std::get<redis_store::RedisStore>(backend);
  std::vector<WriteResult> out;
  out.reserve(entries.size());
  for (const entry::Entry* e : entries) out.push_back(redis.put(*e));
  return out;
}

void call_done(const WriteBehind::Done& done, const WriteResult& result) {
  if (!done) return;
  // A callback that throws must not stop the writer or the callbacks after it.
  try {
    done(result);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kTarget, "cache write callback failed", {"error", std::string(e.what())});
  } catch (...) {
    ZLOG_ERROR(kTarget, "cache write callback failed", {"error", std::string("unknown error")});
  }
}

}  // namespace

struct WriteBehind::Core {
  Core(Backend b, WriteBehindLimits l) : backend(std::move(b)), limits(l) {}

  const Backend backend;
  const WriteBehindLimits limits;

  // Held while a round takes the queue and writes it, so rounds write one
  // at a time and in the order their entries were handed in. Taken before
  // `mu`, never after.
  std::mutex write_mu;

  mutable std::mutex mu;
  std::condition_variable wake;     // the writer: work queued, or stop
  std::condition_variable written;  // flush: a round finished
  std::vector<Item> queue;
  std::size_t queued_bytes = 0;
  std::unordered_map<std::string, Pending, KeyHash, KeyEq> pending;
  // Read without `mu` so reads skip the lock while nothing is pending.
  std::atomic<std::size_t> pending_size{0};
  std::uint64_t last_seq = 0;     // the last sequence number handed out
  std::uint64_t taken_seq = 0;    // every entry up to it was taken by a round
  std::uint64_t written_seq = 0;  // every entry up to it is written
  // The first sequence number of each round whose callbacks are still
  // running; rounds write in order but may finish their callbacks in any.
  std::multiset<std::uint64_t> telling;
  bool stop = false;
  // The writer waits without a time limit only after a quiet interval; an
  // entry handed in wakes it only then, so a steady stream of writes costs
  // the callers no wake-ups.
  bool writer_asleep = false;

  // Takes everything queued (plus `extra`, last) and writes it in one go in
  // the calling thread, then runs the callbacks there. Returns the result
  // for `extra` (success without it).
  WriteResult write_round(const entry::Entry* extra, const Done* extra_done);
};

WriteResult WriteBehind::Core::write_round(const entry::Entry* extra, const Done* extra_done) {
  std::vector<Item> batch;
  std::vector<WriteResult> results;
  std::uint64_t first = 0;  // sequence numbers first..upto are in this batch
  std::uint64_t upto = 0;
  {
    std::lock_guard round(write_mu);
    {
      std::lock_guard l(mu);
      batch.swap(queue);
      queued_bytes = 0;
      first = taken_seq + 1;
      upto = taken_seq = last_seq;
    }
    try {
      std::vector<const entry::Entry*> entries;
      entries.reserve(batch.size() + 1);
      for (const Item& item : batch) entries.push_back(item.entry.get());
      if (extra != nullptr) entries.push_back(extra);
      results = write_all(backend, entries);
    } catch (const std::exception& e) {
      results.assign(batch.size() + (extra != nullptr ? 1 : 0),
                     util::unexpected(StoreError(StoreError::Kind::Storage, e.what())));
    }
    std::lock_guard l(mu);
    // The rows are readable from the store now (or the write failed and
    // never will be): the copies in memory go, unless a newer entry for the
    // key was handed in meanwhile.
    for (const Item& item : batch) {
      auto it = pending.find(std::string_view(item.entry->key));
      if (it != pending.end() && it->second.seq == item.seq) pending.erase(it);
    }
    pending_size.store(pending.size(), std::memory_order_release);
    written_seq = upto;
    if (first <= upto) telling.insert(first);
  }
  // The callbacks run outside the round, so a slow one (or one that writes
  // to the store) holds up no other writer.
  for (std::size_t i = 0; i < batch.size(); ++i) call_done(batch[i].done, results[i]);
  WriteResult extra_result;
  if (extra != nullptr) extra_result = results.back();
  if (extra_done != nullptr) call_done(*extra_done, extra_result);
  if (first <= upto) {
    {
      std::lock_guard l(mu);
      telling.erase(telling.find(first));
    }
    written.notify_all();
  }
  return extra_result;
}

WriteBehind::WriteBehind(LocalStore backend, WriteBehindLimits limits)
    : core_(std::make_shared<Core>(Backend(std::move(backend)), limits)) {
  start();
}

WriteBehind::WriteBehind(redis_store::RedisStore backend, WriteBehindLimits limits)
    : core_(std::make_shared<Core>(Backend(std::move(backend)), limits)) {
  start();
}

void WriteBehind::start() {
  // The thread owns the core too: it may outlive this object (see the
  // destructor).
  thread_ = std::thread([core = core_] {
    util::set_thread_name("zentu-cache-wb");
    constexpr auto kLinger = std::chrono::milliseconds(10);
    for (;;) {
      {
        std::unique_lock l(core->mu);
        auto ready = [&] { return !core->queue.empty() || core->stop; };
        if (!core->wake.wait_for(l, kLinger, ready)) {
          core->writer_asleep = true;
          core->wake.wait(l, ready);
          core->writer_asleep = false;
        }
        if (core->queue.empty()) return;
      }
      try {
        (void)core->write_round(nullptr, nullptr);
      } catch (...) {
        // write_round reports its own failures; nothing may end the thread.
      }
    }
  });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard l(core_->mu);
    core_->stop = true;
  }
  core_->wake.notify_all();
  // The writer drains the queue before it stops. When the last owner was
  // dropped by a callback on the writer thread, it cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

bool WriteBehind::try_enqueue(entry::Entry& e, Done& done) {
  std::lock_guard l(core_->mu);
  const bool full = core_->queue.size() >= core_->limits.max_entries || core_->queued_bytes >= core_->limits.max_bytes;
  if (full || core_->stop) return false;
  auto shared = std::make_shared<const entry::Entry>(std::move(e));
  const std::uint64_t seq = ++core_->last_seq;
  core_->queued_bytes += shared->raw_sse.size();
  auto [it, inserted] = core_->pending.try_emplace(shared->key, Pending{shared, seq});
  if (!inserted) it->second = Pending{shared, seq};
  core_->pending_size.store(core_->pending.size(), std::memory_order_release);
  core_->queue.push_back(Item{std::move(shared), std::move(done), seq});
  if (core_->writer_asleep && core_->queue.size() == 1) core_->wake.notify_one();
  return true;
}

void WriteBehind::enqueue(entry::Entry e, Done done) {
  if (try_enqueue(e, done)) return;
  (void)core_->write_round(&e, &done);
}

util::Result<void, StoreError> WriteBehind::write_now(const entry::Entry& e) { return core_->write_round(&e, nullptr); }

std::shared_ptr<const entry::Entry> WriteBehind::pending(std::string_view key) const {
  if (core_->pending_size.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard l(core_->mu);
  auto it = core_->pending.find(key);
  return it == core_->pending.end() ? nullptr : it->second.entry;
}

void WriteBehind::flush() {
  std::unique_lock l(core_->mu);
  const std::uint64_t target = core_->last_seq;
  if (!core_->queue.empty()) core_->wake.notify_one();  // no waiting out the writer's interval
  core_->written.wait(l, [&] {
    return core_->written_seq >= target && (core_->telling.empty() || *core_->telling.begin() > target);
  });
}

std::size_t WriteBehind::queued() const {
  std::lock_guard l(core_->mu);
  return core_->queue.size();
}

std::size_t WriteBehind::pending_keys() const {
  std::lock_guard l(core_->mu);
  return core_->pending.size();
}

}  // namespace zentu::cache::store
