// The stages of the chat-completions road, in the order the road runs them
// on a cache miss, each on its own, and the whole road without its I/O: what
// one request costs the proxy's CPU before and after the upstream call.
// Arg 0: the load generator's chat request (a prompt of about PAD bytes,
// default 2048); arg 1: the 200 KB coding prompt. The road's state is the
// default one, built as the server builds it, with its flight recorder on a
// database in a temporary directory. The stages that wait (plugins, cache
// lookups) are left out: without a plugin or a cache entry they do no work
// of their own.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "http/client.hpp"
#include "http/runtime.hpp"
#include "json/json.hpp"
#include "load_client.hpp"
#include "model_road/call.hpp"
#include "model_road/stages.hpp"
#include "model_road/state.hpp"
#include "prompts.hpp"
#include "server/server.hpp"
#include "server/wiring.hpp"

namespace {

using namespace zentu;
using namespace zentu::model_road;
namespace fs = std::filesystem;

// The state the road works from, built as the server builds it.
struct Fixture {
  fs::path dir;
  http::Runtime runtime{1};
  server::Wiring wiring;
  http::Headers headers;

  Fixture() {
    server::tune_allocator();
    std::string tmpl = (fs::temp_directory_path() / "zentu-bench-road-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto cfg = config::Config::defaults();
    cfg.state_dir = (dir / "state").string();
    auto local = cache::store::LocalStore::open((dir / "cache.db").string(), util::Duration::from_secs(3600), true);
    if (!local) throw std::runtime_error(local.error().to_string());
    auto client = http::Client::create(runtime.executor());
    if (!client) throw std::runtime_error(client.error());
    wiring = server::build_wiring(cfg, cache::store::Store(std::move(local).value()), std::move(*client),
                                  metrics::MetricsRegistry::create());
    headers.add("host", "127.0.0.1");
    headers.add("content-type", "application/json");
    headers.add("authorization", "Bearer sk-bench-0000");
  }
  ~Fixture() {
    wiring = {};
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives to the end: the recorder's writer runs meanwhile
  return *f;
}

std::size_t pad_bytes() {
  const char* v = std::getenv("PAD");
  return v ? std::strtoul(v, nullptr, 10) : 2048;
}

std::atomic<std::uint64_t> g_counter{0};

// A chat request body; every call a new prompt (the road of a cache miss).
std::string body(std::int64_t arg) {
  static const bench::Kind kChat{"chat", "/v1/chat/completions", false};
  const std::string tag = "road-" + std::to_string(g_counter.fetch_add(1));
  if (arg == 0) return bench::body_for(kChat, tag, pad_bytes());
  static const std::string large = [] {
    std::string s;
    json::write_string(bench::coding_prompt(), s);
    return s;
  }();
  std::string b = R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":)" + large +
                  R"(},{"role":"user","content":"Please fix the retry loop in src/mod3.py. [)" + tag + R"(]"}]})";
  return b;
}

ModelCall new_call(std::int64_t arg) {
  http::Request req;
  req.method = "POST";
  req.target = std::string(kChatRoute.path);
  req.body = body(arg);
  req.headers = fixture().headers;
  req.peer = {"127.0.0.1", 40000};
  return ModelCall(fixture().wiring.road, kChatRoute, std::move(req));
}

struct NamedStage {
  const char* name;
  Stage::Run run;
};

// The chat road's stages that do not wait, in the road's order.
constexpr NamedStage kStages[] = {
    {"BridgeToken", check_bridge_token},
    {"Parse", parse_body},
    {"MessageOrder", reorder_chat_messages},
    {"ScopeAndPromptText", attribute},
    {"ModelRouterAndUnifiedView", route_chat_model},
    {"ToolResults", record_tool_results},
    {"InjectionScan", scan_injection},
    {"EarlyGovernance", check_early_gate},
    {"LoopDetector", detect_tool_loop},
    {"RedactAndCompress", redact_and_compress},
    {"CacheKey", compute_cache_keys},
    {"CacheMissRecord", count_cache_miss},
    {"SessionBudget", check_session_budget},
    {"CircuitBreaker", trip_breaker},
    {"OutboundBody", build_chat_outbound},
};

void run(const NamedStage& stage, ModelCall& call) {
  if (stage.run(call).response) throw std::runtime_error(std::string(stage.name) + " answered the request itself");
}

using Clock = std::chrono::steady_clock;

void set_time(benchmark::State& state, Clock::time_point start) {
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
}

// Each iteration takes a fresh request through the stages before this one
// outside the timing, then times this one (manual timing: pausing the
// benchmark's own timers costs more than some stages).
void BM_Stage(benchmark::State& state, std::size_t index) {
  for (auto _ : state) {
    ModelCall call = new_call(state.range(0));
    for (std::size_t i = 0; i < index; ++i) run(kStages[i], call);
    const auto start = Clock::now();
    run(kStages[index], call);
    benchmark::ClobberMemory();
    set_time(state, start);
  }
}

// Every stage above in order, as one cache miss walks them, and the metrics
// of its answer.
void BM_WholeRoad(benchmark::State& state) {
  for (auto _ : state) {
    ModelCall call = new_call(state.range(0));
    const auto start = Clock::now();
    for (const auto& stage : kStages) run(stage, call);
    const auto& m = call.state->metrics;
    m.record_upstream(kChatRoute.provider, 200, util::Duration::from_millis(1));
    m.record_request(kChatRoute.provider, call.outbound.model, kChatRoute.path, false, "miss",
                     util::Duration::from_millis(1));
    benchmark::DoNotOptimize(call.outbound.body);
    set_time(state, start);
  }
}

// Fixed iteration counts: with manual timing the library would otherwise
// keep preparing requests until the timed stages alone add up to its
// minimum time.
[[maybe_unused]] const bool kRegistered = [] {
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    auto* b = benchmark::RegisterBenchmark((std::string("BM_") + kStages[i].name).c_str(), BM_Stage, i);
    b->Arg(0)->Iterations(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);
    b = benchmark::RegisterBenchmark((std::string("BM_") + kStages[i].name).c_str(), BM_Stage, i);
    b->Arg(1)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

BENCHMARK(BM_WholeRoad)->Arg(0)->Iterations(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRoad)->Arg(1)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
