#pragma once
// Block de-duplication per scope. Agents resend the same context (system
// prompt, pasted files, long instructions) on every turn; the tracker
// remembers, per tenant and session, the blocks of the text it handled last
// and removes from each new text the blocks that remembered text also held.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/unified.hpp"
#include "util/bounded_cache.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/duration.hpp"

namespace zentu::compressor {

// Paragraphs, tagged sections ("<..." lines), fenced blocks ("```" lines)
// and "===" rules, each trimmed; blank pieces are dropped. A text of white
// space only is one block, untrimmed; the empty text has none.
std::vector<std::string> split_blocks(std::string_view text);

struct CompressedText {
  std::string text;
  bool removed = false;  // at least one block was removed

  friend bool operator==(const CompressedText&, const CompressedText&) = default;
};

class StateTracker {
 public:
  inline static constexpr std::uint64_t kDefaultMaxScopes = 10'000;
  inline static constexpr std::uint64_t kDefaultScopeTtlSecs = 3'600;

  // max_scopes 0 means kDefaultMaxScopes; a zero idle time means
  // kDefaultScopeTtlSecs seconds.
  StateTracker(std::uint64_t max_scopes, util::Duration scope_ttl,
               std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared());

  StateTracker(const StateTracker&) = delete;
  StateTracker& operator=(const StateTracker&) = delete;

  // Compresses the system text, then the text of every "user" message (a
  // string content, or each "text" part of an array content), in order, each
  // against the text compressed just before it in `scope`. With `shrink`,
  // each text is shrunk first. The blocks of a system prompt are compressed
  // as one text, each block's text edited in place. A message text or a
  // system block that would be left empty keeps its original text: model
  // APIs refuse empty content.
  models::unified::UnifiedRequest compress_unified_request(const std::string& scope,
                                                           models::unified::UnifiedRequest request, bool shrink);

  // Removes the blocks of `text` that the scope's remembered text also held,
  // then remembers the blocks of `text` in place of the old ones.
  CompressedText compress_message(const std::string& scope, std::string_view text);

 private:
  using Digest = util::crypto::Sha256Digest;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  using BlockMemory = std::unordered_map<Digest, std::string, DigestHash>;

  // The kept text when a block was removed; none when the text stays as is.
  std::optional<std::string> dedupe(const std::string& scope, std::string_view text);
  // The same for texts that count as one: each is checked against the
  // scope's memory, which then holds the blocks of all of them.
  std::vector<std::optional<std::string>> dedupe_together(const std::string& scope,
                                                          std::span<const std::string_view> texts);
  // One text place of the request. `keep_nonempty`: a result that would be
  // empty leaves the place as it was.
  struct Place {
    std::string* text;
    bool keep_nonempty;
  };
  // Compresses places that count as one text.
  void compress_places(const std::string& scope, std::span<const Place> places, bool shrink);

  util::BoundedCache<std::string, std::shared_ptr<const BlockMemory>> scopes_;
};

}  // namespace zentu::compressor
