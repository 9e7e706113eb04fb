/*
 * Turns text into unit-length vectors with a locally run BERT model and keeps, per namespace, a
 * bounded list of earlier vectors that is scanned for the nearest one. An encoder comes out of
 * loading either complete or empty, and a failed load leaves a warning rather than an error for
 * the caller. The index takes finished vectors from its caller and never runs the model itself.
 * Each namespace's list has its own reader-writer lock, so scans of one namespace run side by side
 * while an insert excludes them.
 */
#include "cache/vector.hpp"

#include <cmath>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "cache/bert.hpp"
#include "cache/safetensors.hpp"
#include "cache/tokenizer.hpp"
#include "guardrail/redact.hpp"
#include "telemetry/log.hpp"

namespace zentu::cache::vector {

namespace {

constexpr const char* kTarget = "zentu_proxy::cache::vector";

// An empty file gives an empty string, not an error: inserting nothing sets the fail bit on `ss`,
// which is not checked.
util::Result<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::unexpected("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::unexpected("cannot read " + path);
  return ss.str();
}

}  // namespace

hub::ModelRepo default_model_repo() { return hub::ModelRepo{std::string(kModelRepo), "main"}; }

SemanticEncoder SemanticEncoder::create(bool enabled) {
  if (!enabled) return SemanticEncoder();
  return load(hub::HubSettings::from_env(), default_model_repo());
}

SemanticEncoder SemanticEncoder::load(const hub::HubSettings& settings, const hub::ModelRepo& repo) {
  ZLOG_INFO(kTarget, "loading local semantic embedding model", {"model", repo.repo});
  // Each step can leave early with its own error text, so logging and the fallback to an empty
  // encoder sit in one place below.
  auto attempt = [&]() -> util::Result<SemanticEncoder, std::string> {
    hub::HubClient client(settings);
    std::string paths[3];
    const char* names[3] = {"config.json", "tokenizer.json", "model.safetensors"};
    for (int i = 0; i < 3; ++i) {
      auto p = client.get(repo, names[i]);
      if (!p) return util::unexpected(p.error());
      paths[i] = std::move(p.value());
    }
    auto config_text = read_file(paths[0]);
    if (!config_text) return util::unexpected(config_text.error());
    auto config = bert::BertConfig::parse(config_text.value());
    if (!config) return util::unexpected(config.error());
    auto tokenizer_text = read_file(paths[1]);
    if (!tokenizer_text) return util::unexpected(tokenizer_text.error());
    auto tok = tokenizer::Tokenizer::from_json(tokenizer_text.value());
    if (!tok) return util::unexpected(tok.error());
    auto weights = safetensors::SafeTensors::open(paths[2]);
    if (!weights) return util::unexpected(weights.error());
    auto model = bert::BertModel::load(config.value(), weights.value());
    if (!model) return util::unexpected(model.error());
    // Filled only after every step has succeeded, so loaded(), which looks at the model alone,
    // also implies a tokenizer.
    SemanticEncoder enc;
    enc.tokenizer_ = std::move(tok.value());
    enc.model_ = std::move(model.value());
    return enc;
  };
  // Starts as an error without text; either the attempt's result or the handler's message replaces
  // it.
  util::Result<SemanticEncoder, std::string> r = util::unexpected(std::string());
  try {
    r = attempt();
  } catch (const std::exception& e) {
    r = util::unexpected(std::string(e.what()));
  }
  if (!r) {
    ZLOG_WARN(kTarget,
              "failed to load semantic embedding model; vector cache disabled for this run, falling back to "
              "exact-match prompt-state cache only",
              {"error", r.error()});
    return SemanticEncoder();
  }
  ZLOG_INFO(kTarget, "semantic embedding model ready");
  return std::move(r.value());
}

std::optional<std::vector<std::uint32_t>> SemanticEncoder::token_ids(std::string_view text) const {
  if (!loaded() || text.empty()) return std::nullopt;
  auto ids = tokenizer_->encode(text, true);
  if (!ids) return std::nullopt;
  // The same cut as in embed(), so 600 ids come back as the first 512.
  if (ids.value().size() > kMaxTokens) ids.value().resize(kMaxTokens);
  return std::move(ids.value());
}

std::optional<Embedding> SemanticEncoder::embed(std::string_view text) const {
  if (text.empty() || !loaded()) return std::nullopt;
  std::string error;
  try {
    auto ids = tokenizer_->encode(text, true);
    if (ids) {
      // Only the first ids are read; a longer text loses its trailing
      // separator, as the model was never run on more.
      if (ids.value().size() > kMaxTokens) ids.value().resize(kMaxTokens);
      auto hidden = model_->forward(ids.value());
      if (hidden) {
        const std::size_t h = model_->config().hidden_size;
        const std::size_t n = ids.value().size();
        Embedding out(h, 0.0f);
        // The output is read as one row of h floats per token, so `row` moves on by h each time.
        // With h = 2 and rows {1, 2} and {3, 4}, the sums are {4, 6}, the mean is {2, 3}, and
        // dividing by the norm of about 3.606 gives about {0.555, 0.832}.
        const float* row = hidden.value().data();
        for (std::size_t t = 0; t < n; ++t, row += h)
          for (std::size_t j = 0; j < h; ++j) out[j] += row[j];
        for (float& v : out) v /= static_cast<float>(n);
        float sq = 0.0f;
        for (float v : out) sq += v * v;
        const float norm = std::sqrt(sq);
        // With unit length on both sides, the plain dot product in find_closest() is the cosine
        // similarity.
        for (float& v : out) v /= norm;
        return out;
      }
      error = hidden.error();
    } else {
      error = ids.error();
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  ZLOG_WARN(kTarget, "semantic embedding failed for this request", {"error", error});
  return std::nullopt;
}

VectorIndex::VectorIndex(std::size_t max_namespaces) : namespaces_(util::CacheLimits{max_namespaces, {}, {}}) {}

// The shared pointer keeps the list alive for its caller even if the cache lets go of the
// namespace meanwhile.
std::shared_ptr<VectorIndex::EntryList> VectorIndex::list(const std::string& ns) const {
  auto found = namespaces_.get(ns);
  return found ? *found : nullptr;
}

std::optional<std::string> VectorIndex::find_closest(const std::string& ns, const Embedding& query,
                                                     float threshold) const {
  auto l = list(ns);
  if (!l) return std::nullopt;
  std::shared_lock lock(l->mu);
  float best = -1.0f;
  const IndexEntry* best_entry = nullptr;
  for (const IndexEntry& e : l->items) {
    const std::size_t len = std::min(query.size(), e.vector.size());
    float score = 0.0f;
    for (std::size_t i = 0; i < len; ++i) score += query[i] * e.vector[i];
    // The strict comparison keeps the earlier of two equal scores: for 0.91, 0.95, 0.95 and a
    // threshold of 0.9, the second entry's key is returned; with a threshold of 0.96, none is.
    if (score > best) {
      best = score;
      best_entry = &e;
    }
  }
  if (best_entry && best >= threshold) {
    ZLOG_INFO(kTarget, fmt::format("Semantic cache hit! Score: {:.3f}", best));
    // The key is copied out while the shared lock is still held; once it is released, an insert
    // may pop the entry that `best_entry` points to.
    return best_entry->key;
  }
  return std::nullopt;
}

void VectorIndex::insert(const std::string& ns, std::string key, std::string_view text, Embedding vector) {
  // The index outlives the request, so it keeps no secret in the clear.
  guardrail::redaction_map::RedactionMap scratch;
  // Built before the list is locked, so the time spent on redaction holds up no reader of the
  // namespace.
  IndexEntry entry{std::move(key), guardrail::redactor::redact_text(text, scratch), std::move(vector)};
  auto l = namespaces_.get_or_insert_with(ns, [] { return std::make_shared<EntryList>(); });
  std::unique_lock lock(l->mu);
  // Makes room before appending, so a list of 1,000 loses its oldest entry and holds 1,000 again.
  if (l->items.size() >= kMaxEntriesPerNamespace) l->items.pop_front();
  l->items.push_back(std::move(entry));
}

std::vector<IndexEntry> VectorIndex::entries(const std::string& ns) const {
  auto l = list(ns);
  if (!l) return {};
  std::shared_lock lock(l->mu);
  return {l->items.begin(), l->items.end()};
}

}  // namespace zentu::cache::vector
