#pragma once
// Which part of a conversation makes up the prompt state behind a cache key.

#include <string>
#include <string_view>

#include "config/cache_key_strategy.hpp"

namespace zentu::cache::semantic {

// The strategy is a setting read with the others.
using config::CacheKeyStrategy;
using config::parse_cache_key_strategy;
using config::strategy_name;

// "cache:" scope ":" canonical model ":" hex SHA-256 of (provider, 0x00,
// material). The provider ("openai" or "anthropic") keeps equal prompt states
// of the two wire forms apart; the scope keeps tenants and sessions apart.
std::string generate_cache_key(std::string_view scope, std::string_view model, std::string_view provider,
                               std::string_view material);

}  // namespace zentu::cache::semantic
