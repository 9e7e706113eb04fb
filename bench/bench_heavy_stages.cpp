// The heavy per-request stages on one 200 KB coding-agent prompt (a pasted
// repository context in the system text, a few turns, a short question):
// secret redaction, compression, cache-key computation and embedding.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cache/key_material.hpp"
#include "cache/semantic.hpp"
#include "cache/vector.hpp"
#include "compressor/state_tracker.hpp"
#include "guardrail/redact.hpp"
#include "models/unified.hpp"
#include "prompts.hpp"
#include "tests/cache/tiny_model.hpp"

namespace {

using namespace zentu;
namespace fs = std::filesystem;

constexpr std::size_t kPromptBytes = bench::kLargePromptBytes;

const std::string& prompt() {
  static const std::string p = bench::coding_prompt();
  return p;
}

models::unified::UnifiedRequest request() {
  models::unified::UnifiedRequest req;
  req.model = "gpt-4o-mini";
  req.system = models::unified::SystemPrompt(prompt());
  const char* turns[][2] = {{"user", "Read the repository above."},
                            {"assistant", "I have read it. What should I change?"},
                            {"user", "Please fix the retry loop in src/mod3.py and keep the tests green."}};
  for (auto& t : turns) {
    models::unified::UnifiedMessage m;
    m.role = t[0];
    m.content = t[1];
    req.messages.push_back(std::move(m));
  }
  return req;
}

void bytes_processed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPromptBytes));
}

// Arg: 0 the prompt with its secrets, 1 the same text without them.
void BM_Redaction(benchmark::State& state) {
  static const std::string clean = bench::coding_prompt(kPromptBytes, false);
  const std::string& source = state.range(0) == 0 ? prompt() : clean;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = source;
    state.ResumeTiming();
    guardrail::redaction_map::RedactionMap map;
    benchmark::DoNotOptimize(guardrail::redactor::redact_in_place(text, map));
  }
  bytes_processed(state);
}
BENCHMARK(BM_Redaction)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Arg: shrink off / on (on by default). Repeated turns in one scope, as an
// agent resends the same context every turn.
void BM_Compression(benchmark::State& state) {
  const bool shrink = state.range(0) != 0;
  compressor::StateTracker tracker(16, util::Duration::from_secs(3600));
  const auto req = request();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = req;
    state.ResumeTiming();
    benchmark::DoNotOptimize(tracker.compress_unified_request("tenant:session", std::move(copy), shrink));
  }
  bytes_processed(state);
}
BENCHMARK(BM_Compression)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Shrink on, every code block new (the first turn of a session): each block
// is parsed.
void BM_CompressionColdBlocks(benchmark::State& state) {
  compressor::StateTracker tracker(16, util::Duration::from_secs(3600));
  auto req = request();
  int salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    req.system = models::unified::SystemPrompt(bench::coding_prompt(kPromptBytes, true, "-" + std::to_string(++salt)));
    auto copy = req;
    state.ResumeTiming();
    benchmark::DoNotOptimize(tracker.compress_unified_request("tenant:session", std::move(copy), true));
  }
  bytes_processed(state);
}
BENCHMARK(BM_CompressionColdBlocks)->Unit(benchmark::kMicrosecond);

// Key material and digest. Arg: 0 WindowN (the default, window 4), 1
// FullDigest, 2 LatestOnly.
void BM_CacheKey(benchmark::State& state) {
  using cache::semantic::CacheKeyStrategy;
  const CacheKeyStrategy strategies[] = {CacheKeyStrategy::WindowN, CacheKeyStrategy::FullDigest,
                                         CacheKeyStrategy::LatestOnly};
  const CacheKeyStrategy strategy = strategies[state.range(0)];
  const auto req = request();
  for (auto _ : state) {
    const std::string material = cache::key_material::extract_cache_key_material(req, strategy, 4);
    benchmark::DoNotOptimize(cache::semantic::generate_cache_key("tenant:session", req.model, "openai", material));
  }
  bytes_processed(state);
}
BENCHMARK(BM_CacheKey)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

struct Model {
  fs::path dir;
  cache::vector::SemanticEncoder encoder;
  ~Model() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::unique_ptr<Model> make_model(const cache::test::TinyShape& shape) {
  auto m = std::make_unique<Model>();
  std::string tmpl = (fs::temp_directory_path() / "zentu-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m->dir = tmpl;
  cache::test::ModelFiles files{cache::test::tiny_config_json(shape), cache::test::tiny_tokenizer_json(),
                                cache::test::tiny_safetensors(shape, 1)};
  const auto repo = cache::test::test_repo();
  cache::test::prefill_cache(m->dir, repo, files);
  cache::hub::HubSettings s;
  s.cache_dir = m->dir.string();
  s.offline = true;
  m->encoder = cache::vector::SemanticEncoder::load(s, repo);
  if (!m->encoder.loaded()) throw std::runtime_error("model did not load");
  return m;
}

// The whole prompt goes in; the encoder reads at most its token limit.
// Arg: 0 the tiny test model, 1 random weights of the real size and shape.
void BM_Embedding(benchmark::State& state) {
  static auto tiny = make_model(cache::test::TinyShape{});
  static auto real = make_model(cache::test::TinyShape{384, 6, 12, 1536, 512, 2, 30522});
  const auto& enc = state.range(0) == 0 ? tiny->encoder : real->encoder;
  for (auto _ : state) benchmark::DoNotOptimize(enc.embed(prompt()));
  bytes_processed(state);
}
BENCHMARK(BM_Embedding)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
