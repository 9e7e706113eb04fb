#pragma once
// The wrapper's cache of list replies (tools/list, prompts/list, ...): a
// server opts a reply in with `ttlMs` in its result, and may make it private
// to the session with `cacheScope` "private". Bounded: expired entries go
// whenever a reply is stored, and a full cache drops the entry closest to
// expiring.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.hpp"
#include "util/clock.hpp"

namespace zentu::mcp::list_cache {

struct Entry {
  json::Value value;  // the whole reply as the server sent it
  util::Clock::time_point expires_at;
  bool is_private = false;
  std::string method;
};

// "pub:<method>:<digest>" or "priv:<session>:<method>:<digest>", the digest
// being the hex SHA-256 of method "|" compact params (members in byte order,
// so their order in the request does not matter; null without params).
std::string cache_key(std::string_view session, std::string_view method, const json::Value& params, bool is_private);

class ListResultCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit ListResultCache(std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared(),
                           std::size_t capacity = kDefaultCapacity);
  ListResultCache(const ListResultCache&) = delete;
  ListResultCache& operator=(const ListResultCache&) = delete;

  // A copy of the stored reply (with the server's own id): the session's
  // private entry first, then the public one; an expired entry met on the
  // way is removed.
  std::optional<json::Value> get(std::string_view session, std::string_view method, const json::Value& params);

  // Stores a reply whose result carries a positive ttlMs, unless it belongs
  // to an unfinished exchange (resultType "input_required", inputResponses,
  // requestState). True when stored.
  bool put(std::string_view session, std::string_view method, const json::Value& params, const json::Value& reply);

  // Drops every entry of the method, in every session.
  void invalidate_method(std::string_view method);

  std::size_t size() const;

 private:
  std::shared_ptr<const util::Clock> clock_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zentu::mcp::list_cache
