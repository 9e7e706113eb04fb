#pragma once
// Requests sent one way and waiting for their response, filed under their
// id. A response is relayed only when it settles a request filed here, and
// settling removes the entry, so a second response with the same id, or one
// that answers nothing that was asked, has nothing to settle.
//
// A response settles the request filed under its own id key; failing that,
// one whose id a client would take for the same (1 for "1": clients that
// read Number(id)), the oldest such first.
//
// Cancelled requests usually get no response: their entries leave after a
// short grace period. The table is bounded: at the bound the oldest entry
// leaves (a cancelled one first) and is handed back, so that the caller can
// answer it instead of refusing the new one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "json/json.hpp"
#include "mcp/rpc.hpp"

namespace zentu::mcp::wrap {

template <typename T>
class PendingRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::chrono::seconds kCancelGrace{5};

  struct Match {
    json::Value id;  // the request's own id
    T value;
  };
  // An entry that left to make room.
  struct Evicted {
    json::Value id;
    T value;
    bool cancelled = false;  // nobody waits for its answer
  };

  explicit PendingRequests(std::size_t capacity = kDefaultCapacity, Clock::duration grace = kCancelGrace)
      : capacity_(capacity == 0 ? 1 : capacity), grace_(grace) {}

  // Files a request; one that reuses a pending id takes that entry's place.
  // When the table is full the oldest entry leaves and is returned.
  std::optional<Evicted> insert(const json::Value& id, T value, Clock::time_point now = Clock::now()) {
    std::string key = id_key(id);
    std::lock_guard lock(mu_);
    sweep(now);
    if (auto it = by_id_.find(key); it != by_id_.end()) erase(it);
    std::optional<Evicted> evicted;
    if (by_id_.size() >= capacity_) evicted = evict_oldest();
    const std::uint64_t seq = next_seq_++;
    std::string reply = reply_key(id);
    by_reply_.emplace(reply, seq);
    order_.emplace(seq, key);
    by_id_.emplace(std::move(key), Entry{id, std::move(reply), std::move(value), seq, false});
    return evicted;
  }

  // Settles the request that a response with `id` answers, removing it.
  std::optional<Match> settle(const json::Value& id, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    sweep(now);
    auto it = by_id_.find(id_key(id));
    if (it == by_id_.end()) {
      // The oldest request whose id reads as the same number.
      const auto [first, last] = by_reply_.equal_range(reply_key(id));
      std::optional<std::uint64_t> oldest;
      for (auto r = first; r != last; ++r)
        if (!oldest || r->second < *oldest) oldest = r->second;
      if (!oldest) return std::nullopt;
      it = by_id_.find(order_.at(*oldest));
    }
    Match m{std::move(it->second.id), std::move(it->second.value)};
    erase(it);
    return m;
  }

  // Marks the request as cancelled: it leaves after the grace period unless
  // its response comes first. False when no such request is waiting.
  bool cancel(const json::Value& id, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id_key(id));
    if (it == by_id_.end() || it->second.cancelled) return false;
    it->second.cancelled = true;
    cancelled_.push_back({now + grace_, it->second.seq});
    return true;
  }

  // Every entry, oldest first; the table is empty afterwards.
  std::deque<Evicted> take_all() {
    std::lock_guard lock(mu_);
    std::deque<Evicted> out;
    for (auto& [seq, key] : order_) {
      auto it = by_id_.find(key);
      out.push_back(Evicted{std::move(it->second.id), std::move(it->second.value), it->second.cancelled});
    }
    by_id_.clear();
    by_reply_.clear();
    order_.clear();
    cancelled_.clear();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return by_id_.size();
  }

 private:
  struct Entry {
    json::Value id;
    std::string reply;  // reply_key of the id
    T value;
    std::uint64_t seq;  // filing order
    bool cancelled;
  };
  using Map = std::unordered_map<std::string, Entry>;

  void erase(typename Map::iterator it) {
    const std::uint64_t seq = it->second.seq;
    const auto [first, last] = by_reply_.equal_range(it->second.reply);
    for (auto r = first; r != last; ++r) {
      if (r->second == seq) {
        by_reply_.erase(r);
        break;
      }
    }
    order_.erase(seq);
    by_id_.erase(it);
  }

  // Cancelled entries past their grace period leave.
  void sweep(Clock::time_point now) {
    while (!cancelled_.empty() && cancelled_.front().first <= now) {
      const std::uint64_t seq = cancelled_.front().second;
      cancelled_.pop_front();
      auto o = order_.find(seq);
      if (o == order_.end()) continue;  // settled or replaced meanwhile
      erase(by_id_.find(o->second));
    }
  }

  Evicted evict_oldest() {
    // A cancelled entry first: nobody waits for it.
    std::optional<std::uint64_t> victim;
    for (const auto& [deadline, seq] : cancelled_) {
      if (order_.contains(seq)) {
        victim = seq;
        break;
      }
    }
    if (!victim) victim = order_.begin()->first;
    auto it = by_id_.find(order_.at(*victim));
    Evicted e{std::move(it->second.id), std::move(it->second.value), it->second.cancelled};
    erase(it);
    return e;
  }

  std::size_t capacity_;
  Clock::duration grace_;
  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 0;
  Map by_id_;                                                          // id key → entry
  std::unordered_multimap<std::string, std::uint64_t> by_reply_;       // reply key → seq
  std::map<std::uint64_t, std::string> order_;                         // seq → id key, oldest first
  std::deque<std::pair<Clock::time_point, std::uint64_t>> cancelled_;  // by deadline
};

}  // namespace zentu::mcp::wrap
