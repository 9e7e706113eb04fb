#pragma once
// Requests forwarded to the server and waiting for its reply, filed under
// their id. A reply settles the request filed under its own id key. A reply
// whose id a client would still take for a pending request's (1 for "1":
// clients that read Number(id)) is matched to it as well, but leaves it
// filed: a client that compares ids exactly is still waiting for the reply
// with its own id, and that one must be matched again when it comes.
// Bounded: a request beyond the capacity is refused, nothing is evicted.

#include <cstddef>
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
  static constexpr std::size_t kDefaultCapacity = 4096;

  struct Match {
    json::Value id;  // the request's own id
    T value;
  };

  explicit PendingRequests(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // False when full; a request reusing a pending id replaces its entry.
  bool insert(const json::Value& id, T value) {
    std::string key = id_key(id);
    std::lock_guard lock(mu_);
    auto it = by_id_.find(key);
    if (it != by_id_.end()) {
      it->second.value = std::move(value);
      it->second.id = id;
      return true;
    }
    if (by_id_.size() >= capacity_) return false;
    std::string reply = reply_key(id);
    by_reply_.emplace(reply, key);
    by_id_.emplace(std::move(key), Entry{id, std::move(reply), std::move(value)});
    return true;
  }

  // The request a reply with `id` answers, as above.
  std::optional<Match> match_reply(const json::Value& id) {
    const std::string key = id_key(id);
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(key); it != by_id_.end()) {
      Match m{std::move(it->second.id), std::move(it->second.value)};
      auto [first, last] = by_reply_.equal_range(it->second.reply);
      for (auto r = first; r != last; ++r) {
        if (r->second == key) {
          by_reply_.erase(r);
          break;
        }
      }
      by_id_.erase(it);
      return m;
    }
    auto r = by_reply_.find(reply_key(id));
    if (r == by_reply_.end()) return std::nullopt;
    const Entry& e = by_id_.at(r->second);
    return Match{e.id, e.value};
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
  };
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_id_;
  std::unordered_multimap<std::string, std::string> by_reply_;  // reply key → id key
};

}  // namespace zentu::mcp::wrap
