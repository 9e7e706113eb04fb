/*
 * Builds the cache key, hashing provider and material while scope and canonical model stay
 * readable.
 */
#include "cache/semantic.hpp"

#include <string>

#include "cache/normalize.hpp"
#include "util/crypto.hpp"

namespace zentu::cache::semantic {

std::string generate_cache_key(std::string_view scope, std::string_view model, std::string_view provider,
                               std::string_view material) {
  util::crypto::Sha256 h;
  h.update(provider);
  // The zero byte marks where the provider ends, so "ab" + "c" and "a" + "bc" hash differently.
  // The explicit length keeps it from being taken as a terminator.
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
