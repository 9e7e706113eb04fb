#pragma once
// The BERT encoder forward pass on the CPU. The linear algebra stays inside
// bert.cpp; this header only names the model.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/safetensors.hpp"
#include "util/result.hpp"

namespace zentu::cache::bert {

struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;

  // Reads config.json; only the absolute position embeddings and the erf
  // form of GELU are supported.
  static util::Result<BertConfig, std::string> parse(std::string_view json_text);
};

class BertModel {
 public:
  // Builds the model over the weights (with or without a "bert." prefix on
  // the tensor names). The weights file is kept open by the model.
  static util::Result<std::unique_ptr<BertModel>, std::string> load(
      const BertConfig& config, std::shared_ptr<const safetensors::SafeTensors> weights);
  ~BertModel();

  const BertConfig& config() const;

  // The last hidden state for one sequence of token ids with every token
  // type 0 and no attention mask: n rows of hidden_size values, row-major.
  // Safe to call from many threads at once.
  util::Result<std::vector<float>, std::string> forward(std::span<const std::uint32_t> ids) const;

  struct Impl;

 private:
  explicit BertModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentu::cache::bert
