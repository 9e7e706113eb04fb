#pragma once
// The semantic cache: sentence embeddings of prompts from a small local
// BERT model, and a per-namespace index of earlier embeddings that returns
// the exact-cache key of the closest earlier prompt above a threshold.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/hub.hpp"
#include "util/bounded_cache.hpp"

namespace zentu::cache::bert {
class BertModel;
}
namespace zentu::cache::tokenizer {
class Tokenizer;
}

namespace zentu::cache::vector {

using Embedding = std::vector<float>;

inline constexpr std::string_view kModelRepo = "sentence-transformers/all-MiniLM-L6-v2";

// The repository at its main branch: the revision the hub cache records in
// refs/main, every file checked against its content address.
hub::ModelRepo default_model_repo();

class SemanticEncoder {
 public:
  // The most token ids that one embedding reads.
  static constexpr std::size_t kMaxTokens = 512;

  // Disabled: empty, no event. Enabled: loads the model through the hub
  // client with settings from the environment; a failure is logged and
  // leaves the encoder empty. Never fails.
  static SemanticEncoder create(bool enabled);
  // Same, with explicit hub settings and repository.
  static SemanticEncoder load(const hub::HubSettings& settings, const hub::ModelRepo& repo);

  SemanticEncoder() = default;

  bool loaded() const noexcept { return model_ != nullptr; }

  // The unit-length mean-pooled embedding of `text`; none when the encoder
  // is empty, the text is empty, or embedding failed (logged). Safe to call
  // from many threads at once; it blocks for the whole forward pass, so
  // callers run it on the blocking pool.
  std::optional<Embedding> embed(std::string_view text) const;

  // The token ids that embed() would run the model on (for tests and
  // diagnostics).
  std::optional<std::vector<std::uint32_t>> token_ids(std::string_view text) const;

 private:
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  std::shared_ptr<const bert::BertModel> model_;
};

struct IndexEntry {
  std::string key;   // exact-cache key of the answer
  std::string text;  // the embedded text, with secrets redacted
  Embedding vector;
};

class VectorIndex {
 public:
  static constexpr std::size_t kMaxNamespaces = 10'000;
  static constexpr std::size_t kMaxEntriesPerNamespace = 1'000;

  explicit VectorIndex(std::size_t max_namespaces = kMaxNamespaces);

  // The key of the best-scoring entry (dot product over the common length;
  // the older entry wins a tie) when its score reaches `threshold`.
  std::optional<std::string> find_closest(const std::string& ns, const Embedding& query, float threshold) const;

  // Appends an entry, dropping the oldest when the namespace is full. The
  // text is kept with its secrets replaced by placeholders.
  void insert(const std::string& ns, std::string key, std::string_view text, Embedding vector);

  // A copy of a namespace's entries, oldest first (for tests and
  // diagnostics).
  std::vector<IndexEntry> entries(const std::string& ns) const;

 private:
  struct EntryList {
    mutable std::shared_mutex mu;
    std::deque<IndexEntry> items;
  };
  std::shared_ptr<EntryList> list(const std::string& ns) const;

  mutable util::BoundedCache<std::string, std::shared_ptr<EntryList>> namespaces_;
};

}  // namespace zentu::cache::vector
