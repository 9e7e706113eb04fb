#pragma once
// A word-piece tokenizer read from a tokenizer.json file: its normalizer,
// pre-tokenizer, WordPiece model, added (special) tokens, post-processor,
// truncation and padding settings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zentu::cache::tokenizer {

class Tokenizer {
 public:
  static util::Result<std::shared_ptr<const Tokenizer>, std::string> from_json(std::string_view json_text);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The token ids of `text`, with the special tokens that the
  // post-processor adds to a single sequence when `add_special_tokens`.
  // Safe to call from many threads at once.
  util::Result<std::vector<std::uint32_t>, std::string> encode(std::string_view text, bool add_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentu::cache::tokenizer
