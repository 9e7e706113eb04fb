/*
 * Removes from prompt texts the blocks that the text handled just before in the same scope already
 * held. A request flows from compress_unified_request through compress_places, which may shrink
 * each text, to dedupe_together, which splits the texts into blocks, compares them with the
 * scope's memory and replaces that memory. Because a call with at least one block replaces the
 * memory, the order of calls matters: the first user text is compared with the system prompt, the
 * next user text with the first one.
 */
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
  // The extra line break lets block_views split on "\n\n" alone. A closing fence counts as a
  // marker too, so "```json\n{}\n```" ends up as two blocks, "```json\n{}" and "```".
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
  // Blocks normally point into `scratch`; only the fallback for a text of white space alone points
  // into `text`. Both strings must stay unchanged while the views are in use.
  std::vector<std::string_view> blocks;
  if (text.empty()) return blocks;
  scratch = separate_markers(text);
  const std::string_view s = scratch;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = s.find("\n\n", pos);
    const std::string_view piece =
        util::unicode::trim(s.substr(pos, sep == std::string_view::npos ? s.npos : sep - pos));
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

// Result i is none when text i lost no block, and the kept blocks joined by a blank line
// otherwise, which is an empty string when all were removed. With A and B remembered, "A\n\nC"
// gives "C" and the memory becomes A and C.
std::vector<std::optional<std::string>> StateTracker::dedupe_together(const std::string& scope,
                                                                      std::span<const std::string_view> texts) {
  std::vector<std::optional<std::string>> out(texts.size());
  // Sized once and never grown: moving a short string to new storage would move its characters and
  // leave the views in `blocks` dangling.
  std::vector<std::string> scratch(texts.size());
  std::vector<std::vector<std::string_view>> blocks(texts.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    blocks[i] = block_views(texts[i], scratch[i]);
    total += blocks[i].size();
  }
  // Without any block the scope's memory stays as it was, so an empty text does not erase it.
  if (total == 0) return out;

  // The shared pointer keeps the old map alive through the loop, even if the cache drops or
  // replaces the entry meanwhile.
  const std::shared_ptr<const BlockMemory> old = scopes_.get(scope).value_or(nullptr);
  auto fresh = std::make_shared<BlockMemory>();
  fresh->reserve(total);

  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string kept;
    bool removed = false;
    bool any_kept = false;
    for (std::string_view block : blocks[i]) {
      const Digest digest = util::crypto::sha256(block);
      bool seen = false;
      if (old) {
        auto it = old->find(digest);
        // The bytes are compared as well as the digest, so two blocks with one digest could not be
        // taken for each other.
        seen = it != old->end() && it->second == block;
      }
      // Removed blocks are remembered too, so a block repeated turn after turn goes each time.
      // Only `old` is searched, so a block that occurs twice within this call is not removed on
      // that account.
      fresh->try_emplace(digest, block);
      if (seen) {
        removed = true;
        continue;
      }
      if (any_kept) kept.append("\n\n");
      kept.append(block);
      any_kept = true;
    }
    // A text that lost nothing stays none, so the caller keeps its exact white space instead of
    // the trimmed and rejoined blocks.
    if (removed) out[i] = std::move(kept);
  }
  // Replaced, never merged: the memory holds the last text's blocks only.
  scopes_.insert(scope, std::move(fresh));
  return out;
}

std::optional<std::string> StateTracker::dedupe(const std::string& scope, std::string_view text) {
  return std::move(dedupe_together(scope, std::span<const std::string_view>(&text, 1)).front());
}

// When all blocks were seen before, the result is an empty text with `removed` true; unlike
// compress_places, nothing here restores the original.
CompressedText StateTracker::compress_message(const std::string& scope, std::string_view text) {
  auto kept = dedupe(scope, text);
  if (!kept) return {std::string(text), false};
  return {std::move(*kept), true};
}

void StateTracker::compress_places(const std::string& scope, std::span<const Place> places, bool shrink) {
  std::vector<std::optional<std::string>> shrunk(places.size());
  std::vector<std::string_view> inputs;
  inputs.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (shrink) shrunk[i] = shrink::shrink_text(*places[i].text);
    // These views point into `shrunk` or into the request itself, so no place may be written
    // before dedupe_together has returned.
    inputs.push_back(shrunk[i] ? std::string_view(*shrunk[i]) : std::string_view(*places[i].text));
  }
  auto kept = dedupe_together(scope, inputs);
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::string& place = *places[i].text;
    if (kept[i]) {
      // The place keeps its original text, not even shrunk, while the scope's memory already holds
      // the blocks of this call.
      if (kept[i]->empty() && places[i].keep_nonempty) continue;
      place = std::move(*kept[i]);
    } else if (shrunk[i]) {
      place = std::move(*shrunk[i]);
    }
  }
}

models::unified::UnifiedRequest StateTracker::compress_unified_request(const std::string& scope,
                                                                       models::unified::UnifiedRequest request,
                                                                       bool shrink) {
  // The system prompt is one text to the memory, whatever blocks carry it;
  // each block's text is edited in place. A block left without text would
  // be refused upstream, so it keeps its text.
  if (!request.system.empty()) {
    std::vector<Place> places;
    request.system.for_each_text([&](std::string& text, bool in_block) { places.push_back({&text, in_block}); });
    compress_places(scope, places, shrink);
  }
  for (auto& message : request.messages) {
    // Messages of other roles are neither changed nor remembered, so they do not come between two
    // user texts in the comparison.
    if (message.role != "user") continue;
    json::Value& content = message.content;
    if (content.is_string()) {
      const Place place{&content.get_ref<std::string&>(), true};
      compress_places(scope, std::span<const Place>(&place, 1), shrink);
    } else if (content.is_array()) {
      for (json::Value& part : content) {
        if (std::string* text = models::unified::SystemPrompt::block_text(part)) {
          const Place place{text, true};
          compress_places(scope, std::span<const Place>(&place, 1), shrink);
        }
      }
    }
  }
  return request;
}

}  // namespace zentu::compressor
