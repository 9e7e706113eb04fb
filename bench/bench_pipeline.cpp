// Events per second through the live pipeline: framing, restore and
// accumulation of an in-memory upstream answer (no cache write).

#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/pipeline.hpp"
#include "proxy/replay.hpp"

namespace {

using namespace zentu;

constexpr int kEvents = 1000;

class MemoryBody final : public http::BodyStream {
 public:
  MemoryBody(const std::string& all, std::size_t chunk) : all_(all), chunk_(chunk) {}
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (at_ >= all_.size()) co_return std::nullopt;
    std::string c = all_.substr(at_, chunk_);
    at_ += c.size();
    co_return http::StreamChunk(std::move(c));
  }

 private:
  const std::string& all_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

std::string answer(bool with_placeholder, int events) {
  std::string all;
  for (int i = 0; i < events; ++i) {
    all +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
        "{\"content\":\"token ";
    all += (with_placeholder && i % 10 == 0) ? "[REDACTED_SECRET_1]" : "word";
    all += "\"},\"finish_reason\":null}]}\n\n";
  }
  all += "data: [DONE]\n\n";
  return all;
}

cache::store::Store& bench_store() {
  static cache::store::Store* store = [] {
    auto dir = std::filesystem::temp_directory_path() / "zentu-bench-pipeline";
    std::filesystem::create_directories(dir);
    auto s = cache::store::LocalStore::open((dir / "cache.db").string(), util::Duration::from_secs(60), true);
    if (!s) std::abort();
    return new cache::store::Store(std::move(s).value());
  }();
  return *store;
}

http::Task<void> drain(std::unique_ptr<http::BodyStream> s, std::size_t& bytes) {
  for (;;) {
    auto item = co_await s->next();
    if (!item) break;
    bytes += item->value().size();
  }
}

void run(benchmark::State& state, bool secrets, bool replay) {
  // The argument is the number of events in the answer.
  const int events = static_cast<int>(state.range(0));
  const std::string all = answer(secrets, events);
  metrics::MetricsRegistry metrics;
  std::shared_ptr<guardrail::redaction_map::RedactionMap> map;
  if (secrets) {
    map = std::make_shared<guardrail::redaction_map::RedactionMap>();
    map->placeholder_for("sk-proj-abcdefghijklmnopqrstuvwxyz0123456789");
  }
  boost::asio::io_context ioc;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<http::BodyStream> s;
    if (replay) {
      s = proxy::replay::create_cached_replay_stream(all, map, util::Duration{}, proxy::pipeline::WireForm::OpenAI,
                                                     metrics);
    } else {
      auto upstream = std::make_unique<MemoryBody>(all, 4096);
      s = proxy::pipeline::create_processing_pipeline(std::move(upstream), bench_store(), "", "m", metrics,
                                                      proxy::pipeline::WireForm::OpenAI, map);
    }
    boost::asio::co_spawn(ioc, drain(std::move(s), bytes), boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * (events + 1));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}

// One event of `mib` MiB made of short data lines, as a provider that sends a
// huge tool-call argument or document line by line would, then the end.
std::string one_large_event(std::int64_t mib) {
  const std::string line = "data: {\"t\":\"ab\"}\n";
  std::string all;
  all.reserve(static_cast<std::size_t>(mib) * 1024 * 1024 + 64);
  while (all.size() < static_cast<std::size_t>(mib) * 1024 * 1024) all += line;
  all += "\ndata: [DONE]\n\n";
  return all;
}

// The event arrives in 16 KiB reads, as the client reads an upstream body.
void BM_PipelineOneLargeEvent(benchmark::State& state) {
  const std::string all = one_large_event(state.range(0));
  metrics::MetricsRegistry metrics;
  boost::asio::io_context ioc;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto upstream = std::make_unique<MemoryBody>(all, 16 * 1024);
    auto s = proxy::pipeline::create_processing_pipeline(std::move(upstream), bench_store(), "", "m", metrics,
                                                         proxy::pipeline::WireForm::OpenAI, nullptr);
    boost::asio::co_spawn(ioc, drain(std::move(s), bytes), boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}

void BM_PipelinePlain(benchmark::State& s) { run(s, false, false); }
void BM_PipelineWithRestore(benchmark::State& s) { run(s, true, false); }
void BM_ReplayPlain(benchmark::State& s) { run(s, false, true); }
void BM_ReplayWithRestore(benchmark::State& s) { run(s, true, true); }

// A typical answer, and a long one (a replay hands the whole stored answer
// to the framer at once, so framing must stay linear in its size).
BENCHMARK(BM_PipelinePlain)->Arg(kEvents);
BENCHMARK(BM_PipelineWithRestore)->Arg(kEvents);
BENCHMARK(BM_ReplayPlain)->Arg(kEvents)->Arg(kEvents * 100);
BENCHMARK(BM_ReplayWithRestore)->Arg(kEvents);
// Framing must stay linear in the size of one event too: the argument is the
// event's size in MiB.
BENCHMARK(BM_PipelineOneLargeEvent)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
