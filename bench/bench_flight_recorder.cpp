// Events per second recorded through the governance database (each record
// is one LMDB write transaction with its pruning walk), and in memory; and
// stored events read back (start-up loading and chain verification).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "flight_recorder/recorder.hpp"

namespace fr = zentu::flight_recorder;

namespace {

fr::FlightDraft sample_draft() {
  fr::FlightDraft d;
  d.kind = fr::FlightKind::CacheMiss;
  d.session = "tenant:session-1";
  d.provider = "openai";
  d.model = "gpt-4o-mini";
  d.route = "/v1/chat/completions";
  d.cache_status = "miss";
  d.prompt_hash = "0123456789abcdef";
  d.estimated_tokens = 1200;
  d.latency_ms = 35;
  d.detail = "forwarded upstream";
  return d;
}

void BM_RecordPersistent(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zentu-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  {
    auto opened =
        fr::FlightRecorder::open(fr::governance_db_path(dir), true, static_cast<std::uint64_t>(state.range(0)), 604800);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    auto r = *opened;
    const fr::FlightDraft d = sample_draft();
    for (auto _ : state) benchmark::DoNotOptimize(r->record(d));
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
// Capacity 2 keeps 101 stored records, so steady-state writes also prune.
BENCHMARK(BM_RecordPersistent)->Arg(200)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecordInMemory(benchmark::State& state) {
  auto r = fr::FlightRecorder::in_memory(true, 200);
  const fr::FlightDraft d = sample_draft();
  for (auto _ : state) benchmark::DoNotOptimize(r->record(d));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordInMemory)->Unit(benchmark::kMicrosecond);

void BM_ReadStoredEvent(benchmark::State& state) {
  auto r = fr::FlightRecorder::in_memory(true, 200);
  const std::string stored = r->record(sample_draft())->to_json_compact();
  for (auto _ : state) benchmark::DoNotOptimize(fr::FlightEvent::deserialize(stored));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stored.size()));
}
BENCHMARK(BM_ReadStoredEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
