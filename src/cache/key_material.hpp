#pragma once
// The text that stands for a request's prompt state under a cache-key
// strategy. It only feeds the key digest; it is never stored.

#include <cstdint>
#include <string>

#include "cache/semantic.hpp"
#include "models/unified.hpp"

namespace zentu::models::unified {

// LatestOnly: "S||U" (normalised system text and last user text); WindowN:
// {"system":S,"window":[last N messages, normalised]}; FullDigest: the same
// with "messages" holding every message. Never fails.
std::string extract_cache_key_material(const UnifiedRequest& req, cache::semantic::CacheKeyStrategy strategy,
                                       std::uint64_t window_size);

}  // namespace zentu::models::unified
