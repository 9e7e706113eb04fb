/*
 * Keeps whole list replies under a key hashed from the request and hands out copies until they
 * expire. put reads from the reply itself whether it may be kept and in which scope, then files it
 * under one key; get cannot know that scope, so it tries both keys. One mutex guards the entries,
 * and the keys are hashed before it is taken. An entry counts as expired from the very instant of
 * its expires_at, in get and put alike.
 */
#include "mcp/list_cache.hpp"

#include <algorithm>
#include <chrono>

#include "cache/tool.hpp"
#include "util/crypto.hpp"

namespace zentu::mcp::list_cache {

// The session enters only a private key, so a public reply stored by one session is found by the
// others. For tools/list with null params the digest is taken over "tools/list|null".
std::string cache_key(std::string_view session, std::string_view method, const json::Value& params, bool is_private) {
  std::string material(method);
  material.push_back('|');
  json::write_compact(params, material);
  const std::string digest = util::crypto::sha256_hex(material);
  std::string key = is_private ? "priv:" : "pub:";
  if (is_private) {
    key += session;
    key.push_back(':');
  }
  key += method;
  key.push_back(':');
  key += digest;
  return key;
}

// A capacity of 0 becomes 1, so a full table has at least one entry for put to evict.
ListResultCache::ListResultCache(std::shared_ptr<const util::Clock> clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<json::Value> ListResultCache::get(std::string_view session, std::string_view method,
                                                const json::Value& params) {
  const auto now = clock_->now();
  const std::string keys[] = {cache_key(session, method, params, true), cache_key(session, method, params, false)};
  std::lock_guard lock(mu_);
  for (const auto& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    if (it->second.expires_at <= now) {
      entries_.erase(it);
      continue;
    }
    return it->second.value;
  }
  return std::nullopt;
}

bool ListResultCache::put(std::string_view session, std::string_view method, const json::Value& params,
                          const json::Value& reply) {
  if (!reply.is_object()) return false;
  auto result = reply.find("result");
  if (result == reply.end()) return false;
  if (result->is_object()) {
    auto type = result->find("resultType");
    if ((type != result->end() && type->is_string() && *type == "input_required") ||
        result->contains("inputResponses") || result->contains("requestState"))
      return false;
  }
  const auto hints = cache::tool::CacheHints::from_result(*result);
  if (!hints.ttl_ms || *hints.ttl_ms <= 0) return false;
  const bool is_private = hints.scope == cache::tool::CacheScope::Private;
  std::string key = cache_key(session, method, params, is_private);

  const auto now = clock_->now();
  // Milliseconds past what the clock can count are held at its last instant.
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(util::Clock::duration::max()).count();
  // The cap comes before the cast because converting to finer clock ticks multiplies the count,
  // and a huge ttlMs would overflow there. Adding the result to now is a second chance to
  // overflow, hence the saturating sum.
  const auto ttl = std::chrono::duration_cast<util::Clock::duration>(
      std::chrono::milliseconds(std::min<std::int64_t>(*hints.ttl_ms, max_ms)));
  Entry entry{reply, util::saturating_add(now, ttl), is_private, std::string(method)};

  std::lock_guard lock(mu_);
  // Expired entries go before the size is tested, so a live one is not evicted while dead ones
  // fill the table.
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at <= now; });
  // Replacing a key does not grow the table, so nothing is evicted for it. With capacity 2 and
  // entries expiring at 50 and 90, a new key pushes out the one at 50, even if the new entry
  // itself expires at 40.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    entries_.erase(soonest);
  }
  entries_.insert_or_assign(std::move(key), std::move(entry));
  return true;
}

void ListResultCache::invalidate_method(std::string_view method) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.method == method; });
}

std::size_t ListResultCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zentu::mcp::list_cache
