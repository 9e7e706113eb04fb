#pragma once
// Which part of a conversation makes up the prompt state behind a cache key:
// a setting of its own, read with the others and handed to the cache.

#include <cstdint>
#include <string_view>

namespace zentu::config {

enum class CacheKeyStrategy : std::uint8_t { LatestOnly, WindowN, FullDigest };

// Never fails: blank text gives WindowN silently, unknown text gives WindowN
// with a warning.
CacheKeyStrategy parse_cache_key_strategy(std::string_view text);

// "LatestOnly", "WindowN" or "FullDigest": the name shown in logs and metrics.
std::string_view strategy_name(CacheKeyStrategy s);

}  // namespace zentu::config
