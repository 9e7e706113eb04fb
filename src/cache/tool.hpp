#pragma once
// The tool-result cache: the results of tool calls that requests carry back
// to the model, recorded per scope, tool and canonical arguments, with a time
// to live chosen by the kind of tool; plus the tool-name classification and
// the per-result cache hints that the MCP wrapper also reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace zentu::cache::tool {

class ToolCategory {
 public:
  enum Value : std::uint8_t { Read = 0, Status = 1, Search = 2, Other = 3 };
  constexpr ToolCategory(Value v = Other) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The kind of a tool, from its name (letter case ignored; writing words
  // are tested first, so "write_file" is never a reading tool).
  static ToolCategory from_name(std::string_view name);
  // Whether the name marks a tool that writes files.
  static bool is_write(std::string_view name);

 private:
  Value v_;
};

class CacheScope {
 public:
  enum Value : std::uint8_t { Public, Private };
  constexpr CacheScope(Value v = Public) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // No text: Public; otherwise "private" (trimmed, ASCII case ignored) is
  // Private and everything else Public.
  static CacheScope parse(std::optional<std::string_view> text);

 private:
  Value v_;
};

struct CacheHints {
  std::optional<std::int64_t> ttl_ms;
  CacheScope scope = CacheScope::Public;

  // From a tool result's "ttlMs" and "cacheScope" members.
  static CacheHints from_result(const json::Value& result);
};

struct ToolEntry {
  std::string tool_name;
  std::string arguments;  // canonical arguments text
  std::string result;
  util::Clock::time_point created_at;
  CacheScope scope = CacheScope::Private;
};

// A JSON object is rewritten compact with the members of every object in
// byte order of their names; any other text is returned as it stands.
std::string canonical_arguments(std::string_view arguments);

class ToolCache {
 public:
  // Entries held at most; when full, expired entries go first, then the one
  // that would expire soonest.
  static constexpr std::size_t kDefaultCapacity = 10'000;

  // `ttls` in ToolCategory order: Read, Status, Search, Other.
  ToolCache(bool enabled, std::array<util::Duration, 4> ttls, std::size_t capacity = kDefaultCapacity,
            std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());
  ToolCache(const ToolCache&) = delete;
  ToolCache& operator=(const ToolCache&) = delete;

  bool enabled() const noexcept { return enabled_; }

  // "tool:" + lower-case hex SHA-256 of scope ":" name ":" canonical args.
  static std::string cache_key(std::string_view scope, std::string_view tool_name, std::string_view arguments);

  // Records a result; false when the cache is off or the hints refuse it
  // (no positive ttlMs, or a private result without a scope).
  bool put_with_hints(std::string_view scope, std::string_view tool_name, std::string_view arguments,
                      std::string_view result, const std::optional<CacheHints>& hints);

  // Drops every reading tool's entry whose arguments text contains `path`.
  void invalidate_by_path(std::string_view path);

  // For diagnostics and tests; nothing on the request path reads results
  // back. An expired entry is not returned.
  struct Peeked {
    ToolEntry entry;
    util::Clock::time_point expires_at;
  };
  std::optional<Peeked> peek(const std::string& key) const;
  // Entries currently held (expired ones not yet dropped included).
  std::size_t size() const;

 private:
  using ExpiryIndex = std::multimap<util::Clock::time_point, std::string>;
  struct Slot {
    ToolEntry entry;
    ToolCategory category;  // of entry.tool_name, worked out once when stored
    util::Clock::time_point expires_at;
    ExpiryIndex::iterator by_expiry;
  };

  // cache_key for arguments already in canonical form.
  static std::string key_for_canonical(std::string_view scope, std::string_view tool_name, std::string_view canonical);
  void drop_expired_locked(util::Clock::time_point now);
  void erase_locked(std::unordered_map<std::string, Slot>::iterator it);

  bool enabled_;
  std::array<util::Duration, 4> ttls_;
  std::size_t capacity_;
  std::shared_ptr<const util::Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> entries_;
  ExpiryIndex by_expiry_;
};

}  // namespace zentu::cache::tool
