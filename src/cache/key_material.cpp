#include "cache/key_material.hpp"

#include <vector>

#include "cache/normalize.hpp"

namespace zentu::models::unified {

std::string extract_cache_key_material(const UnifiedRequest& req, cache::semantic::CacheKeyStrategy strategy,
                                       std::uint64_t window_size) {
  using cache::semantic::CacheKeyStrategy;
  namespace norm = cache::normalize;
  std::string system = norm::normalize_text(req.system);
  if (strategy == CacheKeyStrategy::LatestOnly) {
    std::string user;
    for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
      if (it->role == "user") {
        user = norm::normalize_text(content_text(it->content));
        break;
      }
    }
    return system + "||" + user;
  }
  std::size_t first = 0;
  const char* member = "messages";
  if (strategy == CacheKeyStrategy::WindowN) {
    member = "window";
    std::size_t n = req.messages.size();
    first = window_size >= n ? 0 : n - static_cast<std::size_t>(window_size);
  }
  std::vector<UnifiedMessage> normalised;
  normalised.reserve(req.messages.size() - first);
  for (std::size_t i = first; i < req.messages.size(); ++i) normalised.push_back(norm::normalize_message(req.messages[i]));
  std::string out;
  out.reserve(128);
  json::ObjectWriter obj(out);
  obj.member("system", std::string_view(system));
  write_messages(obj, member, normalised);
  obj.close();
  return out;
}

}  // namespace zentu::models::unified
