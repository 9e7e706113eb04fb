/*
 * Runs a BERT encoder over weights read in place from a safetensors file. Parsing the
 * configuration fixes the sizes, loading checks each tensor it uses against them and keeps raw
 * pointers into the weights, and the forward pass then relies on those checks for its pointer
 * arithmetic. Token ids become embedding rows, which pass through the layers in order, each one
 * self-attention followed by a feed-forward step. The forward pass only reads the model and keeps
 * its working matrices local, so concurrent calls share no mutable state.
 */
#include "cache/bert.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "json/json.hpp"

namespace zentu::cache::bert {

namespace {

using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMatMap = Eigen::Map<const Mat>;
using CRowMap = Eigen::Map<const Eigen::RowVectorXf>;

// An absent or null field takes the fallback unless it is required, but a zero, negative or
// fractional value is refused even for an optional field. The parser can therefore divide by
// num_attention_heads.
util::Result<std::size_t, std::string> size_field(const json::Value& cfg, const char* name, bool required,
                                                  std::size_t fallback = 0) {
  auto it = cfg.find(name);
  if (it == cfg.end() || it->is_null()) {
    if (required) return util::unexpected("config.json: missing " + std::string(name));
    return fallback;
  }
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
    return util::unexpected("config.json: " + std::string(name) + " is not a positive integer");
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

struct Linear {
  const float* w = nullptr;  // out x in, row-major (the stored layout)
  const float* b = nullptr;  // out
  std::size_t out = 0, in = 0;

  // Tokens are the rows of x, so the stored out x in matrix is applied transposed: (n x in) times
  // (in x out) gives n x out. The maps view the weights without copying them.
  Mat apply(const Mat& x) const {
    CMatMap wm(w, static_cast<Eigen::Index>(out), static_cast<Eigen::Index>(in));
    CRowMap bm(b, static_cast<Eigen::Index>(out));
    Mat y = x * wm.transpose();
    y.rowwise() += bm;
    return y;
  }
};

struct LayerNorm {
  const float* g = nullptr;
  const float* b = nullptr;
  std::size_t dim = 0;
  float eps = 1e-12f;

  void apply(Mat& x) const {
    CRowMap gm(g, static_cast<Eigen::Index>(dim));
    CRowMap bm(b, static_cast<Eigen::Index>(dim));
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
      // This is a view into x, so the steps below change the matrix in place.
      auto row = x.row(r);
      const float mean = row.mean();
      row.array() -= mean;
      // The mean is already subtracted, so this is the variance over dim values, not dim - 1. A
      // row (1, 3) becomes (-1, 1) with variance 2 / 2 = 1.
      const float var = row.squaredNorm() / static_cast<float>(dim);
      row *= 1.0f / std::sqrt(var + eps);
      row = row.cwiseProduct(gm) + bm;
    }
  }
};

struct Layer {
  Linear q, k, v, attn_out, intermediate, out;
  LayerNorm attn_norm, out_norm;
};

}  // namespace

struct BertModel::Impl {
  BertConfig cfg;
  // Shared ownership keeps the tensor data alive for the raw pointers held below and in the
  // layers.
  std::shared_ptr<const safetensors::SafeTensors> weights;
  std::string prefix;  // "" or "bert."
  const float* word = nullptr;
  const float* position = nullptr;
  const float* token_type = nullptr;
  LayerNorm emb_norm;
  std::vector<Layer> layers;

  // The exact shape match is what allows the returned bare pointer to be read later with sizes
  // from cfg and no further bounds check.
  util::Result<const float*, std::string> tensor(const std::string& name, std::initializer_list<std::size_t> shape) {
    auto t = weights->f32(prefix + name);
    if (!t) return util::unexpected(t.error());
    if (t.value().shape != std::vector<std::size_t>(shape))
      return util::unexpected("model.safetensors: tensor " + prefix + name + " has an unexpected shape");
    return t.value().data;
  }

  // LayerNorm parameters are "weight"/"bias", or "gamma"/"beta" in older
  // checkpoints.
  util::Result<LayerNorm, std::string> norm(const std::string& base) {
    std::size_t h = cfg.hidden_size;
    // The older names are used only if the newer weight name is absent, and that one test picks
    // the name of both tensors.
    bool old = !weights->contains(prefix + base + ".weight") && weights->contains(prefix + base + ".gamma");
    auto g = tensor(base + (old ? ".gamma" : ".weight"), {h});
    if (!g) return util::unexpected(g.error());
    auto b = tensor(base + (old ? ".beta" : ".bias"), {h});
    if (!b) return util::unexpected(b.error());
    return LayerNorm{g.value(), b.value(), h, static_cast<float>(cfg.layer_norm_eps)};
  }

  util::Result<Linear, std::string> linear(const std::string& base, std::size_t out, std::size_t in) {
    auto w = tensor(base + ".weight", {out, in});
    if (!w) return util::unexpected(w.error());
    auto b = tensor(base + ".bias", {out});
    if (!b) return util::unexpected(b.error());
    return Linear{w.value(), b.value(), out, in};
  }
};

util::Result<BertConfig, std::string> BertConfig::parse(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return util::unexpected("config.json: " + parsed.error().to_string());
  const json::Value& v = parsed.value();
  if (!v.is_object()) return util::unexpected(std::string("config.json: not an object"));
  BertConfig c;
  struct Field {
    const char* name;
    std::size_t* slot;
    bool required;
    std::size_t fallback;
  } fields[] = {
      {"vocab_size", &c.vocab_size, true, 0},
      {"hidden_size", &c.hidden_size, true, 0},
      {"num_hidden_layers", &c.num_hidden_layers, true, 0},
      {"num_attention_heads", &c.num_attention_heads, true, 0},
      {"intermediate_size", &c.intermediate_size, true, 0},
      {"max_position_embeddings", &c.max_position_embeddings, false, 512},
      {"type_vocab_size", &c.type_vocab_size, false, 2},
  };
  for (auto& f : fields) {
    auto n = size_field(v, f.name, f.required, f.fallback);
    if (!n) return util::unexpected(n.error());
    *f.slot = n.value();
  }
  // The heads split the hidden columns evenly: 768 columns and 12 heads give 64 each, while a
  // remainder would leave columns that no head fills.
  if (c.hidden_size % c.num_attention_heads != 0)
    return util::unexpected(std::string("config.json: hidden_size is not a multiple of num_attention_heads"));
  if (auto eps = v.find("layer_norm_eps"); eps != v.end()) {
    // The negated comparison refuses NaN as well as negative values. Unlike the size fields, an
    // explicit null is an error here; only an absent key keeps the default.
    if (!eps->is_number() || !(eps->get<double>() >= 0.0))
      return util::unexpected(std::string("config.json: layer_norm_eps is not a number"));
    c.layer_norm_eps = eps->get<double>();
  }
  // The forward pass has its activation built in, so any other name is refused rather than
  // silently computed wrongly; an absent key is accepted.
  if (auto act = v.find("hidden_act"); act != v.end() && !(act->is_string() && act->get<std::string>() == "gelu"))
    return util::unexpected("config.json: unsupported hidden_act " + json::to_compact(*act));
  if (auto pos = v.find("position_embedding_type");
      pos != v.end() && !pos->is_null() && !(pos->is_string() && pos->get<std::string>() == "absolute"))
    return util::unexpected("config.json: unsupported position_embedding_type " + json::to_compact(*pos));
  return c;
}

BertModel::BertModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BertModel::~BertModel() = default;

const BertConfig& BertModel::config() const { return impl_->cfg; }

util::Result<std::unique_ptr<BertModel>, std::string> BertModel::load(
    const BertConfig& config, std::shared_ptr<const safetensors::SafeTensors> weights) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = config;
  impl->weights = std::move(weights);
  const std::size_t h = config.hidden_size;
  // The prefix is settled once, before the first tensor lookup, because every later lookup
  // prepends it. If both spellings exist, the unprefixed one wins.
  if (!impl->weights->contains("embeddings.word_embeddings.weight") && impl->weights->contains("bert.embeddings.word_"
                                                                                               "embeddings.weight"))
    impl->prefix = "bert.";

// Stores the value, or leaves the enclosing function with the first error, so a partly filled
// model is never returned.
#define ZENTU_TRY_SET(dst, expr)                  \
  do {                                            \
    auto r_ = (expr);                             \
    if (!r_) return util::unexpected(r_.error()); \
    dst = r_.value();                             \
  } while (0)

  ZENTU_TRY_SET(impl->word, impl->tensor("embeddings.word_embeddings.weight", {config.vocab_size, h}));
  ZENTU_TRY_SET(impl->position,
                impl->tensor("embeddings.position_embeddings.weight", {config.max_position_embeddings, h}));
  ZENTU_TRY_SET(impl->token_type, impl->tensor("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h}));
  ZENTU_TRY_SET(impl->emb_norm, impl->norm("embeddings.LayerNorm"));
  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string base = "encoder.layer." + std::to_string(i) + ".";
    Layer l;
    ZENTU_TRY_SET(l.q, impl->linear(base + "attention.self.query", h, h));
    ZENTU_TRY_SET(l.k, impl->linear(base + "attention.self.key", h, h));
    ZENTU_TRY_SET(l.v, impl->linear(base + "attention.self.value", h, h));
    ZENTU_TRY_SET(l.attn_out, impl->linear(base + "attention.output.dense", h, h));
    ZENTU_TRY_SET(l.attn_norm, impl->norm(base + "attention.output.LayerNorm"));
    // The feed-forward pair widens each row from h to intermediate_size and then narrows it back,
    // which lets its result be added to its input.
    ZENTU_TRY_SET(l.intermediate, impl->linear(base + "intermediate.dense", config.intermediate_size, h));
    ZENTU_TRY_SET(l.out, impl->linear(base + "output.dense", h, config.intermediate_size));
    ZENTU_TRY_SET(l.out_norm, impl->norm(base + "output.LayerNorm"));
    impl->layers.push_back(l);
  }
#undef ZENTU_TRY_SET
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BertModel>(new BertModel(std::move(impl)));
}

util::Result<std::vector<float>, std::string> BertModel::forward(std::span<const std::uint32_t> ids) const {
  const Impl& m = *impl_;
  const BertConfig& c = m.cfg;
  const auto n = static_cast<Eigen::Index>(ids.size());
  const auto h = static_cast<Eigen::Index>(c.hidden_size);
  if (ids.empty()) return util::unexpected(std::string("no tokens to embed"));
  // Token i reads row i of the position table, so a longer sequence would read past its end. The
  // vocabulary check in the loop guards the word table likewise.
  if (ids.size() > c.max_position_embeddings)
    return util::unexpected("sequence of " + std::to_string(ids.size()) + " tokens exceeds the model's " +
                            std::to_string(c.max_position_embeddings) + " positions");

  Mat x(n, h);
  CRowMap type0(m.token_type, h);
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::uint32_t id = ids[static_cast<std::size_t>(i)];
    if (id >= c.vocab_size) return util::unexpected("token id " + std::to_string(id) + " is outside the vocabulary");
    x.row(i) = CRowMap(m.word + static_cast<std::size_t>(id) * c.hidden_size, h) +
               CRowMap(m.position + static_cast<std::size_t>(i) * c.hidden_size, h) + type0;
  }
  m.emb_norm.apply(x);

  const auto heads = static_cast<Eigen::Index>(c.num_attention_heads);
  const Eigen::Index d = h / heads;
  // With d = 64 the dot products are multiplied by 1 / 8, which keeps their size from growing with
  // the head width.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Both buffers are reused by every layer and head, which works because each use overwrites them
  // completely.
  Mat ctx(n, h);
  Mat scores(n, n);
  for (const Layer& l : m.layers) {
    const Mat q = l.q.apply(x);
    const Mat k = l.k.apply(x);
    const Mat v = l.v.apply(x);
    for (Eigen::Index hd = 0; hd < heads; ++hd) {
      // Row r receives the dot products of token r's query with every token's key. noalias skips a
      // temporary and is valid because scores is not an operand.
      scores.noalias() = q.middleCols(hd * d, d) * k.middleCols(hd * d, d).transpose();
      scores *= scale;
      for (Eigen::Index r = 0; r < n; ++r) {
        auto row = scores.row(r);
        // Subtracting the row's maximum leaves the softmax unchanged but makes the largest
        // exponent 0, so exp cannot overflow and the sum is at least 1. Scores (1000, 1000) become
        // (1, 1) and then (0.5, 0.5), where exp(1000) would be infinite in a float.
        row.array() = (row.array() - row.maxCoeff()).exp();
        row /= row.sum();
      }
      // Head hd writes only columns hd * d to hd * d + d - 1, so after the loop ctx is full; with
      // d = 64, head 2 fills 128 to 191.
      ctx.middleCols(hd * d, d).noalias() = scores * v.middleCols(hd * d, d);
    }
    Mat attn = l.attn_out.apply(ctx);
    // The layer's input is added back before normalising, so x must stay untouched until the end
    // of the iteration.
    attn += x;
    l.attn_norm.apply(attn);

    Mat inter = l.intermediate.apply(attn);
    // The constant is 1 / sqrt(2), making the factor on t the normal cumulative distribution: 0
    // stays 0, large positive values pass nearly unchanged and large negative ones approach 0.
    inter = inter.unaryExpr([](float t) { return 0.5f * t * (1.0f + std::erf(t * 0.70710678118654752440f)); });
    Mat out = l.out.apply(inter);
    // The second residual is the normalised attention result, not the layer's original input.
    out += attn;
    l.out_norm.apply(out);
    x = std::move(out);
  }
  // Mat is row-major, so copying its buffer straight through yields the token rows in order.
  return std::vector<float>(x.data(), x.data() + x.size());
}

}  // namespace zentu::cache::bert
