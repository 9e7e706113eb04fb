/*
 * Caches tool results under a hashed key of scope, tool name and canonical arguments, each with
 * its own expiry time. A tool's name decides its category, which sets the default lifetime and
 * whether a changed path can invalidate the entry; hints from a result can replace that lifetime.
 * Entries live in a hash map, with a second index ordered by expiry that serves both cleanup and
 * eviction. Both containers are guarded by one mutex and must change together.
 */
#include "cache/tool.hpp"

#include <cmath>
#include <limits>

#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::cache::tool {

namespace {

// Matches anywhere inside text, not only at word boundaries.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// A float milliseconds value truncated toward zero, saturating at the i64
// range; NaN gives 0.
std::int64_t saturating_i64(double d) {
  if (std::isnan(d)) return 0;
  // This literal rounds to 2^63 as a double, one past the largest i64, so >= is needed to keep
  // 2^63 itself away from the cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

util::Clock::duration to_clock(util::Duration d) {
  auto ns = d.to_chrono();  // saturates
  return std::chrono::duration_cast<util::Clock::duration>(ns);
}

}  // namespace

// The order of the tests matters because the first match wins. "read_write" contains both "read"
// and "write" and becomes Other, so a tool that may change things does not get the lifetime of a
// read.
ToolCategory ToolCategory::from_name(std::string_view name) {
  const std::string n = util::unicode::to_lower_full(name);
  if (contains_any(n, {"write", "create", "delete", "remove", "run_command", "execute"})) return Other;
  if (contains_any(n, {"read", "get_file", "fetch_file", "open_file"})) return Read;
  if (contains_any(n, {"status", "list", "ls", "dir", "tree"})) return Status;
  if (contains_any(n, {"search", "grep", "find", "query"})) return Search;
  return Other;
}

// Narrower than the first test in from_name: "create_ticket" has category Other there but is not a
// write here.
bool ToolCategory::is_write(std::string_view name) {
  const std::string n = util::unicode::to_lower_full(name);
  return contains_any(n, {"write", "create_file", "delete_file", "remove_file", "move_file", "rename_file"});
}

// Case and surrounding white space are ignored, so " Private " is Private. Missing text and other
// words give Public.
CacheScope CacheScope::parse(std::optional<std::string_view> text) {
  if (!text) return Public;
  return util::unicode::ascii_lower(util::unicode::trim(*text)) == "private" ? Private : Public;
}

// Reads ttlMs and cacheScope from a result object. A ttlMs that is absent or not a number leaves
// ttl_ms as it was initialised, and a scope that is absent or not a string is treated like missing
// text.
CacheHints CacheHints::from_result(const json::Value& result) {
  CacheHints h;
  if (result.is_object()) {
    auto ttl = result.find("ttlMs");
    if (ttl != result.end()) {
      if (ttl->is_number_unsigned()) {
        // 2^63 and above are held at the largest count, like a float.
        const std::uint64_t ms = ttl->get<std::uint64_t>();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        h.ttl_ms = static_cast<std::int64_t>(ms > max ? max : ms);
      } else if (ttl->is_number_integer()) {
        h.ttl_ms = ttl->get<std::int64_t>();
      } else if (ttl->is_number_float()) {
        h.ttl_ms = saturating_i64(ttl->get<double>());
      }
    }
    auto scope = result.find("cacheScope");
    if (scope != result.end() && scope->is_string()) {
      h.scope = CacheScope::parse(scope->get_ref<const std::string&>());
      return h;
    }
  }
  h.scope = CacheScope::parse(std::nullopt);
  return h;
}

// Gives equal arguments equal text: {"b":1, "a":2} and {"a":2,"b":1} both become the latter. Input
// that does not parse or is not an object is returned unchanged.
std::string canonical_arguments(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (!parsed || !parsed.value().is_object()) return std::string(arguments);
  // Values keep object members sorted by name, so the compact writer gives
  // the canonical order at every depth.
  return json::to_compact(parsed.value());
}

// A capacity of 0 becomes 1, since put_with_hints would otherwise try to evict from an empty
// index.
ToolCache::ToolCache(bool enabled, std::array<util::Duration, 4> ttls, std::size_t capacity,
                     std::shared_ptr<const util::Clock> clock)
    : enabled_(enabled), ttls_(ttls), capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

std::string ToolCache::cache_key(std::string_view scope, std::string_view tool_name, std::string_view arguments) {
  return key_for_canonical(scope, tool_name, canonical_arguments(arguments));
}

std::string ToolCache::key_for_canonical(std::string_view scope, std::string_view tool_name,
                                         std::string_view canonical) {
  util::crypto::Sha256 h;
  h.update(scope);
  h.update(":");
  h.update(tool_name);
  h.update(":");
  h.update(canonical);
  return "tool:" + util::crypto::hex_lower(h.finish());
}

// Returns true only if the result was stored. Without hints the category's lifetime applies and
// the entry is marked Private.
bool ToolCache::put_with_hints(std::string_view scope, std::string_view tool_name, std::string_view arguments,
                               std::string_view result, const std::optional<CacheHints>& hints) {
  if (!enabled_) return false;
  const ToolCategory category = ToolCategory::from_name(tool_name);
  util::Clock::duration ttl;
  CacheScope entry_scope = CacheScope::Private;
  if (!hints) {
    // The category's numeric value is the index into the four lifetimes, so the enum and the array
    // must keep the same order.
    ttl = to_clock(ttls_[static_cast<std::size_t>(category)]);
  } else {
    // Hints without a positive lifetime mean the result is not stored; there is no fallback to the
    // category's lifetime. The check also makes the unsigned cast below exact.
    if (!hints->ttl_ms || *hints->ttl_ms <= 0) return false;
    // With an empty scope the key would be the same for all callers that have none, so a private
    // result is refused.
    if (hints->scope == CacheScope::Private && scope.empty()) return false;
    ttl = to_clock(util::Duration::from_millis(static_cast<std::uint64_t>(*hints->ttl_ms)));
    entry_scope = hints->scope;
  }

  std::string canonical = canonical_arguments(arguments);
  std::string key = key_for_canonical(scope, tool_name, canonical);
  const auto now = clock_->now();
  ToolEntry entry{std::string(tool_name), std::move(canonical), std::string(result), now, entry_scope};
  const auto expires_at = util::saturating_add(now, ttl);

  std::lock_guard lock(mu_);
  // Expired entries go first, so the capacity check below counts live ones only.
  drop_expired_locked(now);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Replacing removes the old index node too, and it frees a place, so no other entry has to be
    // evicted.
    erase_locked(it);
  } else if (entries_.size() >= capacity_) {
    // Full of live entries: the one closest to expiring goes.
    erase_locked(entries_.find(by_expiry_.begin()->second));
  }
  // The key is copied here before the next line moves it. The slot keeps idx so that erase_locked
  // can remove exactly this node even when several entries expire at the same moment.
  auto idx = by_expiry_.emplace(expires_at, key);
  entries_.emplace(std::move(key), Slot{std::move(entry), category, expires_at, idx});
  return true;
}

// Drops Read entries whose canonical arguments contain path as a substring, so "/src" also hits
// "/src/a.txt". This scans all entries under the lock.
void ToolCache::invalidate_by_path(std::string_view path) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the erase, which invalidates it but leaves iterators to other elements valid.
    auto next = std::next(it);
    const Slot& slot = it->second;
    if (slot.category == ToolCategory::Read && slot.entry.arguments.find(path) != std::string::npos) erase_locked(it);
    it = next;
  }
}

std::optional<ToolCache::Peeked> ToolCache::peek(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An entry whose time is up is hidden but not removed, using the same limit as
  // drop_expired_locked: expiring exactly now counts as expired.
  if (it == entries_.end() || it->second.expires_at <= clock_->now()) return std::nullopt;
  return Peeked{it->second.entry, it->second.expires_at};
}

// May include entries that have expired but have not been dropped yet.
std::size_t ToolCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The caller must hold mu_. The index is sorted by expiry, so the loop can stop at the first live
// entry.
void ToolCache::drop_expired_locked(util::Clock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now)
    erase_locked(entries_.find(by_expiry_.begin()->second));
}

// The caller must hold mu_ and pass a valid iterator, not end(). The index node goes first because
// its iterator is stored in the slot that the second erase destroys.
void ToolCache::erase_locked(std::unordered_map<std::string, Slot>::iterator it) {
  by_expiry_.erase(it->second.by_expiry);
  entries_.erase(it);
}

}  // namespace zentu::cache::tool
