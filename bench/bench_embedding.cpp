// Embedding latency for 32, 128 and 512 tokens, with the tiny test model and
// with a model of the real size and shape (384 hidden, 6 layers, 12 heads,
// 1536 intermediate, 30522 vocabulary) holding random weights.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "cache/vector.hpp"
#include "tests/cache/tiny_model.hpp"

namespace {

using namespace zentu::cache;
namespace fs = std::filesystem;

// Times embedding and tokenizing with encoders loaded from model files that are generated into a
// temporary directory. Each model is built on first use and kept in a function static, so its
// directory lasts until the program exits and is then removed. The benchmark argument is the token
// count, from which the input text is made.
struct Model {
  fs::path dir;
  vector::SemanticEncoder encoder;
  // Passing an error code makes a failed removal go unreported instead of throwing a filesystem
  // error out of the destructor.
  ~Model() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::unique_ptr<Model> make_model(const test::TinyShape& shape) {
  // The owner exists before the directory does, so a throw further down still removes whatever was
  // written.
  auto m = std::make_unique<Model>();
  std::string tmpl = (fs::temp_directory_path() / "zentu-bench-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so the path may be stored only after
  // this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m->dir = tmpl;
  test::ModelFiles files{test::tiny_config_json(shape), test::tiny_tokenizer_json(), test::tiny_safetensors(shape, 1)};
  const auto repo = test::test_repo();
  // The files must be in place before the load below, which runs with the offline setting on.
  test::prefill_cache(m->dir, repo, files);
  hub::HubSettings s;
  s.cache_dir = m->dir.string();
  s.offline = true;
  m->encoder = vector::SemanticEncoder::load(s, repo);
  if (!m->encoder.loaded()) throw std::runtime_error("model did not load");
  return m;
}

const vector::SemanticEncoder& tiny() {
  static auto m = make_model(test::TinyShape{});
  return m->encoder;
}

const vector::SemanticEncoder& real_size() {
  static auto m = make_model(test::TinyShape{384, 6, 12, 1536, 512, 2, 30522});
  return m->encoder;
}

// A text of exactly `tokens` ids: [CLS], one word piece per word, [SEP].
std::string text_of(std::int64_t tokens) {
  std::string s;
  // Stopping two short leaves room for the markers at both ends: for 32 tokens, i runs from 0 to
  // 29 and gives 30 words.
  for (std::int64_t i = 0; i + 2 < tokens; ++i) s += i % 3 == 0 ? "the " : i % 3 == 1 ? "cat " : "sat ";
  return s;
}

void run(benchmark::State& state, const vector::SemanticEncoder& enc) {
  const std::string text = text_of(state.range(0));
  // Results are labelled by token count, so a text that tokenizes to another length stops the
  // benchmark before its loop.
  if (enc.token_ids(text)->size() != static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("unexpected token count");
  for (auto _ : state) benchmark::DoNotOptimize(enc.embed(text));
  state.counters["tokens"] = static_cast<double>(state.range(0));
}

void BM_EmbedTinyModel(benchmark::State& state) { run(state, tiny()); }
void BM_EmbedRealSizeModel(benchmark::State& state) { run(state, real_size()); }

// The tokenizer's share of an embedding.
void BM_Tokenize(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tiny().token_ids(text));
}

BENCHMARK(BM_Tokenize)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbedTinyModel)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbedRealSizeModel)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
