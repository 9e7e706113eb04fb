/*
 * Turns the setting's text into a CacheKeyStrategy and a strategy into its display name. The two
 * are not inverses: parsing expects "latest_only", while strategy_name gives "LatestOnly", which
 * would parse as unknown and give WindowN.
 */
#include "config/cache_key_strategy.hpp"

#include <string>

#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::config {

CacheKeyStrategy parse_cache_key_strategy(std::string_view text) {
  std::string lowered = util::unicode::to_lower(text);
  // A view into `lowered`, which must therefore outlive it.
  std::string_view t = util::unicode::trim(lowered);
  if (t.empty()) return CacheKeyStrategy::WindowN;
  if (t == "latest_only") return CacheKeyStrategy::LatestOnly;
  if (t == "window_n") return CacheKeyStrategy::WindowN;
  if (t == "full_digest") return CacheKeyStrategy::FullDigest;
  ZLOG_WARN("zentu_proxy::cache::semantic", "unknown ZENTU_CACHE_KEY_STRATEGY; falling back to window_n", {"value", t});
  return CacheKeyStrategy::WindowN;
}

std::string_view strategy_name(CacheKeyStrategy s) {
  switch (s) {
    case CacheKeyStrategy::LatestOnly: return "LatestOnly";
    case CacheKeyStrategy::WindowN: return "WindowN";
    case CacheKeyStrategy::FullDigest: return "FullDigest";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "WindowN";
}

}  // namespace zentu::config
