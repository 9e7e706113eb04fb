// Latency of the file store's get (hits) and put, for 1 KB and 64 KB answers,
// with and without zstd; and the throughput of handing answers to the
// background writer (enqueue a batch, then wait for it to be written).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "cache/store.hpp"
#include "cache/write_behind.hpp"

namespace {

using zentu::cache::entry::Entry;
using zentu::cache::store::LocalStore;
using zentu::cache::store::Store;

// SSE text shaped like a streamed chat answer, so compression sees realistic
// redundancy.
std::string sse_bytes(std::size_t size) {
  static const char* words[] = {"the",   "cache", "returns", "a",       "stream", "of",    "tokens",
                                "with",  "code",  "fn",      "main",    "{",      "}",     "let",
                                "value", "=",     "42;",     "request", "model",  "answer"};
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < size) {
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")";
    out += words[rng() % 20];
    out += ' ';
    out += words[rng() % 20];
    out += "\"}}]}\n\n";
  }
  out.resize(size);
  return out;
}

struct TempStore {
  std::filesystem::path dir;
  std::optional<LocalStore> store;

  explicit TempStore(bool compress) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zentu-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto s = LocalStore::open((dir / "cache.db").string(), zentu::util::Duration::from_secs(86400), compress);
    if (!s) std::abort();
    store.emplace(std::move(s).value());
  }
  ~TempStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Args: entry size in KB, compression flag.
void BM_GetHit(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  TempStore t(state.range(1) != 0);
  const Entry e{"cache:default:s1:gpt-4o:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                sse_bytes(size), "gpt-4o", 1'700'000'000};
  if (!t.store->put(e)) std::abort();
  for (auto _ : state) {
    auto got = t.store->get(e.key);
    if (!got || !got->has_value()) state.SkipWithError("miss");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_GetHit)->ArgNames({"kb", "zstd"})->Args({1, 0})->Args({1, 1})->Args({64, 0})->Args({64, 1});

// Each put commits one write transaction, disk sync included.
void BM_Put(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  TempStore t(state.range(1) != 0);
  Entry e{"", sse_bytes(size), "gpt-4o", 1'700'000'000};
  std::uint64_t i = 0;
  for (auto _ : state) {
    e.key = "cache:default:s1:gpt-4o:" + std::to_string(i++ % 256);
    if (!t.store->put(e)) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Put)
    ->ArgNames({"kb", "zstd"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMicrosecond);

// Each iteration hands `batch` entries to the background writer and flushes:
// the writer takes what is queued in one transaction, so the disk sync is
// shared by the batch. Items per second compare with BM_Put's iterations.
void BM_PutBehind(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  const auto batch = static_cast<std::uint64_t>(state.range(1));
  TempStore t(true);
  Store s(*t.store);
  s.enable_write_behind();
  const std::string sse = sse_bytes(size);
  std::uint64_t i = 0;
  for (auto _ : state) {
    for (std::uint64_t n = 0; n < batch; ++n) {
      Entry e{"cache:default:s1:gpt-4o:" + std::to_string(i++ % 4096), sse, "gpt-4o", 1'700'000'000};
      s.put_behind(std::move(e), nullptr);
    }
    s.flush();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}
// Real time: the writing happens on the writer thread, not the caller's.
BENCHMARK(BM_PutBehind)
    ->ArgNames({"kb", "batch"})
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({64, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
