#pragma once
// A concurrent in-memory cache bounded by capacity, time to live (restarted
// by every write) and time to idle (restarted by every read or write). When
// full, the least recently used entry goes. Every in-memory map keyed by
// client-chosen text uses one of these so it cannot grow without bound.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/clock.hpp"

namespace zentu::util {

struct CacheLimits {
  std::size_t capacity = 0;  // 0: no capacity bound
  std::optional<Clock::duration> time_to_live;
  std::optional<Clock::duration> time_to_idle;
};

template <typename K, typename V, typename Hash = std::hash<K>>
class BoundedCache {
 public:
  explicit BoundedCache(CacheLimits limits, std::shared_ptr<const Clock> clock = SteadyClock::shared())
      : limits_(limits), clock_(std::move(clock)) {}

  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // A copy of the value; a read renews the idle time.
  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = find_live(key);
    if (it == map_.end()) return std::nullopt;
    touch(it->second, false);
    return it->second.value;
  }

  bool contains(const K& key) {
    std::lock_guard lock(mu_);
    return find_live(key) != map_.end();
  }

  void insert(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto it = find_live(key);
    if (it != map_.end()) {
      it->second.value = std::move(value);
      touch(it->second, true);
      return;
    }
    emplace_new(key, std::move(value));
  }

  // The value under `key`, inserting make() first when there is none, as one
  // step: concurrent callers for one key all see the same value.
  template <typename F>
  V get_or_insert_with(const K& key, F&& make) {
    std::lock_guard lock(mu_);
    auto it = find_live(key);
    if (it != map_.end()) {
      touch(it->second, false);
      return it->second.value;
    }
    return emplace_new(key, make())->second.value;
  }

  // Applies f to the current value (none when absent) and stores what it
  // returns, as one step; a none result removes the entry. Returns the
  // stored value.
  template <typename F>
  std::optional<V> update(const K& key, F&& f) {
    std::lock_guard lock(mu_);
    auto it = find_live(key);
    std::optional<V> current;
    if (it != map_.end()) current = std::move(it->second.value);
    std::optional<V> next = f(std::move(current));
    if (!next) {
      if (it != map_.end()) erase(it);
      return std::nullopt;
    }
    if (it != map_.end()) {
      it->second.value = *next;
      touch(it->second, true);
    } else {
      emplace_new(key, *next);
    }
    return next;
  }

  void remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) erase(it);
  }

  // Live entries (expired ones are dropped first).
  std::size_t size() {
    std::lock_guard lock(mu_);
    purge_locked();
    return map_.size();
  }

  void purge_expired() {
    std::lock_guard lock(mu_);
    purge_locked();
  }

  // Visits every live entry under the lock; f must be short.
  template <typename F>
  void for_each(F&& f) {
    std::lock_guard lock(mu_);
    purge_locked();
    for (auto& [k, e] : map_) f(k, e.value);
  }

 private:
  struct Entry {
    V value;
    Clock::time_point written;
    Clock::time_point used;
    typename std::list<K>::iterator lru;
  };
  using Map = std::unordered_map<K, Entry, Hash>;

  bool expired(const Entry& e, Clock::time_point now) const {
    if (limits_.time_to_live && now - e.written >= *limits_.time_to_live) return true;
    if (limits_.time_to_idle && now - e.used >= *limits_.time_to_idle) return true;
    return false;
  }

  typename Map::iterator find_live(const K& key) {
    auto it = map_.find(key);
    if (it != map_.end() && expired(it->second, clock_->now())) {
      erase(it);
      return map_.end();
    }
    return it;
  }

  void touch(Entry& e, bool write) {
    auto now = clock_->now();
    e.used = now;
    if (write) e.written = now;
    lru_.splice(lru_.end(), lru_, e.lru);
  }

  void erase(typename Map::iterator it) {
    lru_.erase(it->second.lru);
    map_.erase(it);
  }

  typename Map::iterator emplace_new(const K& key, V value) {
    // Full: the least recently used entry goes. No scan of the whole map
    // here: expired entries are dropped when met or by purge_expired().
    while (limits_.capacity > 0 && map_.size() >= limits_.capacity && !lru_.empty()) erase(map_.find(lru_.front()));
    auto now = clock_->now();
    lru_.push_back(key);
    auto [it, _] = map_.emplace(key, Entry{std::move(value), now, now, std::prev(lru_.end())});
    return it;
  }

  void purge_locked() {
    auto now = clock_->now();
    for (auto it = map_.begin(); it != map_.end();) {
      if (expired(it->second, now)) {
        lru_.erase(it->second.lru);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }

  CacheLimits limits_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  Map map_;
  std::list<K> lru_;
};

}  // namespace zentu::util
