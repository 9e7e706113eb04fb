#pragma once
// Which part of a conversation makes up the prompt state behind a cache key.

#include <cstdint>
#include <string>
#include <string_view>

namespace zentu::cache::semantic {

enum class CacheKeyStrategy : std::uint8_t { LatestOnly, WindowN, FullDigest };

// Never fails: blank text gives WindowN silently, unknown text gives WindowN
// with a warning.
CacheKeyStrategy parse_cache_key_strategy(std::string_view text);

// "LatestOnly", "WindowN" or "FullDigest": the name shown in logs and metrics.
std::string_view strategy_name(CacheKeyStrategy s);

// "cache:" scope ":" canonical model ":" hex SHA-256 of (provider, 0x00,
// material). The provider ("openai" or "anthropic") keeps equal prompt states
// of the two wire forms apart; the scope keeps tenants and sessions apart.
std::string generate_cache_key(std::string_view scope, std::string_view model, std::string_view provider,
                               std::string_view material);

}  // namespace zentu::cache::semantic
