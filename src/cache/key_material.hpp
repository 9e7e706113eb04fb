#pragma once
// The text that stands for a request's prompt state under a cache-key
// strategy, with the request's other members that reach the upstream and can
// change the answer. It only feeds the key digest; it is never stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "cache/semantic.hpp"
#include "models/unified.hpp"

namespace zentu::cache::key_material {

using models::unified::UnifiedRequest;

// The compact JSON object (members in name order at every level) of what
// the request sends besides its model, system prompt and messages and can
// change the answer: every request-level member of its wire form (tools,
// tool_choice, temperature, response_format, stop, ...) and the token limit
// and thinking settings. `stream`, `metadata` and `user` stay out. Empty
// when there is nothing.
std::string settings_material(const UnifiedRequest& req);

// LatestOnly: "S||U" (normalised system text and last user text); WindowN:
// {"system":S,"window":[last N messages, normalised]}; FullDigest: the same
// with "messages" holding every message. Non-empty `settings` (from
// settings_material) follow: "||" and the settings after "S||U", or a last
// member "settings". Never fails.
std::string extract_cache_key_material(const UnifiedRequest& req, cache::semantic::CacheKeyStrategy strategy,
                                       std::uint64_t window_size, std::string_view settings);
// The same, with the settings of `req`.
std::string extract_cache_key_material(const UnifiedRequest& req, cache::semantic::CacheKeyStrategy strategy,
                                       std::uint64_t window_size);

}  // namespace zentu::cache::key_material
