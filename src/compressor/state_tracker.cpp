#include "compressor/state_tracker.hpp"

#include <chrono>
#include <utility>

#include "compressor/shrink.hpp"
#include "util/unicode.hpp"

namespace zentu::compressor {

namespace {

bool starts_with_marker(std::string_view rest) {
  return rest.starts_with('<') || rest.starts_with("```") || rest.starts_with("===");
}

// Tags, fences and rules start a block of their own: a line break before one
// becomes a blank line.
std::string separate_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t copied = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    if (!starts_with_marker(text.substr(nl + 1))) continue;
    out.append(text.substr(copied, nl + 1 - copied));
    out.push_back('\n');
    copied = nl + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// The blocks as views into `text` or `scratch` (which must outlive them).
std::vector<std::string_view> block_views(std::string_view text, std::string& scratch) {
  std::vector<std::string_view> blocks;
  if (text.empty()) return blocks;
  scratch = separate_markers(text);
  const std::string_view s = scratch;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = s.find("\n\n", pos);
    const std::string_view piece = util::unicode::trim(s.substr(pos, sep == std::string_view::npos ? s.npos : sep - pos));
    if (!piece.empty()) blocks.push_back(piece);
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
  if (blocks.empty()) blocks.push_back(text);
  return blocks;
}

util::Clock::duration idle_time(util::Duration ttl) {
  if (ttl.is_zero()) return std::chrono::seconds(StateTracker::kDefaultScopeTtlSecs);
  return std::chrono::duration_cast<util::Clock::duration>(ttl.to_chrono());
}

}  // namespace

std::vector<std::string> split_blocks(std::string_view text) {
  std::string scratch;
  std::vector<std::string> out;
  for (std::string_view b : block_views(text, scratch)) out.emplace_back(b);
  return out;
}

StateTracker::StateTracker(std::uint64_t max_scopes, util::Duration scope_ttl, std::shared_ptr<const util::Clock> clock)
    : scopes_(util::CacheLimits{static_cast<std::size_t>(max_scopes == 0 ? kDefaultMaxScopes : max_scopes),
                                std::nullopt, idle_time(scope_ttl)},
              std::move(clock)) {}

std::optional<std::string> StateTracker::dedupe(const std::string& scope, std::string_view text) {
  std::string scratch;
  const std::vector<std::string_view> blocks = block_views(text, scratch);
  if (blocks.empty()) return std::nullopt;

  const std::shared_ptr<const BlockMemory> old = scopes_.get(scope).value_or(nullptr);
  auto fresh = std::make_shared<BlockMemory>();
  fresh->reserve(blocks.size());

  std::string kept;
  bool removed = false;
  bool any_kept = false;
  for (std::string_view block : blocks) {
    const Digest digest = util::crypto::sha256(block);
    bool seen = false;
    if (old) {
      auto it = old->find(digest);
      seen = it != old->end() && it->second == block;
    }
    fresh->try_emplace(digest, block);
    if (seen) {
      removed = true;
      continue;
    }
    if (any_kept) kept.append("\n\n");
    kept.append(block);
    any_kept = true;
  }
  // Replaced, never merged: the memory holds the last text's blocks only.
  scopes_.insert(scope, std::move(fresh));
  if (!removed) return std::nullopt;
  return kept;
}

CompressedText StateTracker::compress_message(const std::string& scope, std::string_view text) {
  auto kept = dedupe(scope, text);
  if (!kept) return {std::string(text), false};
  return {std::move(*kept), true};
}

void StateTracker::compress_place(const std::string& scope, std::string& place, bool shrink, bool keep_nonempty) {
  std::optional<std::string> shrunk;
  if (shrink) shrunk = shrink::shrink_text(place);
  const std::string_view input = shrunk ? std::string_view(*shrunk) : std::string_view(place);
  auto kept = dedupe(scope, input);
  if (kept) {
    if (kept->empty() && keep_nonempty) return;
    place = std::move(*kept);
  } else if (shrunk) {
    place = std::move(*shrunk);
  }
}

models::unified::UnifiedRequest StateTracker::compress_unified_request(const std::string& scope,
                                                                       models::unified::UnifiedRequest request,
                                                                       bool shrink) {
  if (!request.system.empty()) compress_place(scope, request.system, shrink, false);
  for (auto& message : request.messages) {
    if (message.role != "user") continue;
    json::Value& content = message.content;
    if (content.is_string()) {
      compress_place(scope, content.get_ref<std::string&>(), shrink, true);
    } else if (content.is_array()) {
      for (json::Value& part : content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        compress_place(scope, text->get_ref<std::string&>(), shrink, true);
      }
    }
  }
  return request;
}

}  // namespace zentu::compressor
