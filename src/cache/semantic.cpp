#include "cache/semantic.hpp"

#include <string>

#include "cache/normalize.hpp"
#include "telemetry/log.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::cache::semantic {

CacheKeyStrategy parse_cache_key_strategy(std::string_view text) {
  std::string lowered = util::unicode::to_lower(text);
  std::string_view t = util::unicode::trim(lowered);
  if (t.empty()) return CacheKeyStrategy::WindowN;
  if (t == "latest_only") return CacheKeyStrategy::LatestOnly;
  if (t == "window_n") return CacheKeyStrategy::WindowN;
  if (t == "full_digest") return CacheKeyStrategy::FullDigest;
  ZLOG_WARN("zentu_proxy::cache::semantic", "unknown ZENTU_CACHE_KEY_STRATEGY; falling back to window_n",
            {"value", t});
  return CacheKeyStrategy::WindowN;
}

std::string_view strategy_name(CacheKeyStrategy s) {
  switch (s) {
    case CacheKeyStrategy::LatestOnly: return "LatestOnly";
    case CacheKeyStrategy::WindowN: return "WindowN";
    case CacheKeyStrategy::FullDigest: return "FullDigest";
  }
  return "WindowN";
}

std::string generate_cache_key(std::string_view scope, std::string_view model, std::string_view provider,
                               std::string_view material) {
  util::crypto::Sha256 h;
  h.update(provider);
  h.update(std::string_view("\0", 1));
  h.update(material);
  std::string canonical = normalize::canonicalize_model(model);
  std::string key;
  key.reserve(6 + scope.size() + 1 + canonical.size() + 1 + 64);
  key += "cache:";
  key += scope;
  key += ':';
  key += canonical;
  key += ':';
  key += util::crypto::hex_lower(h.finish());
  return key;
}

}  // namespace zentu::cache::semantic
