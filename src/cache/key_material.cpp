/*
 * Builds the text from which a request's cache key is hashed. settings_material gathers the
 * members that can change the answer into one JSON object, and extract_cache_key_material joins it
 * to the normalised system text and the messages its strategy selects. A caller can compute the
 * settings once and pass them in, or use the shorter overload, which computes them itself. Equal
 * requests have to give equal bytes here, since any difference makes another key.
 */
#include "cache/key_material.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cache/normalize.hpp"

namespace zentu::cache::key_material {

using models::unified::content_text;
using models::unified::UnifiedMessage;
using models::unified::write_messages;

std::string settings_material(const UnifiedRequest& req) {
  // The members by name, written in name order without copying the
  // forwarded values (tools can be large).
  std::vector<std::pair<std::string_view, const json::Value*>> members;
  members.reserve(req.wire.extra.size() + 3);
  for (const auto& [name, value] : req.wire.extra) {
    // What only labels or routes the request, never what the model answers.
    if (name == "stream" || name == "metadata" || name == "user") continue;
    members.emplace_back(name, &value);
  }
  // members holds pointers to these three, so they are declared outside the blocks that fill them
  // and have to live until the writing loop is done.
  json::Value max_tokens, max_completion_tokens, thinking;
  if (req.max_tokens) {
    max_tokens = *req.max_tokens;
    members.emplace_back("max_tokens", &max_tokens);
  }
  if (req.wire.max_completion_tokens) {
    max_completion_tokens = *req.wire.max_completion_tokens;
    members.emplace_back("max_completion_tokens", &max_completion_tokens);
  }
  if (const auto& t = req.wire.thinking) {
    thinking = json::Value(t->extra);
    // The typed fields are set after the copy of extra, so they win over members of the same name
    // in it.
    thinking["type"] = t->type;
    if (t->budget_tokens) thinking["budget_tokens"] = *t->budget_tokens;
    members.emplace_back("thinking", &thinking);
  }
  // An empty text rather than "{}", because the callers leave out the settings part by testing for
  // empty.
  if (members.empty()) return {};
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(128);
  json::ObjectWriter obj(out);
  for (const auto& [name, value] : members) obj.member(name, *value);
  obj.close();
  return out;
}

std::string extract_cache_key_material(const UnifiedRequest& req, cache::semantic::CacheKeyStrategy strategy,
                                       std::uint64_t window_size) {
  return extract_cache_key_material(req, strategy, window_size, settings_material(req));
}

std::string extract_cache_key_material(const UnifiedRequest& req, cache::semantic::CacheKeyStrategy strategy,
                                       std::uint64_t window_size, std::string_view settings) {
  using cache::semantic::CacheKeyStrategy;
  namespace norm = cache::normalize;
  std::string system = norm::normalize_text(req.system.text());
  if (strategy == CacheKeyStrategy::LatestOnly) {
    std::string user;
    // Searches from the end, so assistant or tool messages after the last user message are passed
    // over. Without a user message the text ends in "S||" with nothing after it.
    for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
      if (it->role == "user") {
        user = norm::normalize_text(content_text(it->content));
        break;
      }
    }
    std::string out = system + "||" + user;
    if (!settings.empty()) out.append("||").append(settings);
    return out;
  }
  std::size_t first = 0;
  const char* member = "messages";
  if (strategy == CacheKeyStrategy::WindowN) {
    member = "window";
    std::size_t n = req.messages.size();
    // With 5 messages and a window of 2, first is 3 and messages 3 and 4 remain. A window of n or
    // more takes all; testing that first keeps the subtraction from wrapping below zero.
    first = window_size >= n ? 0 : n - static_cast<std::size_t>(window_size);
  }
  std::vector<UnifiedMessage> normalised;
  normalised.reserve(req.messages.size() - first);
  for (std::size_t i = first; i < req.messages.size(); ++i)
    normalised.push_back(norm::normalize_message(req.messages[i]));
  std::string out;
  out.reserve(128 + settings.size());
  json::ObjectWriter obj(out);
  obj.member("system", std::string_view(system));
  write_messages(obj, member, normalised);
  // The settings are JSON already, so they are appended as they stand; going through member would
  // quote them as a string.
  if (!settings.empty()) obj.key("settings").append(settings);
  obj.close();
  return out;
}

}  // namespace zentu::cache::key_material
