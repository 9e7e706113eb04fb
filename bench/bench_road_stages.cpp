// The stages of the chat-completions road, in the order the handler runs
// them on a cache miss, each on its own, and the whole road without its I/O:
// what one request costs the proxy's CPU before and after the upstream call.
// Arg 0: the load generator's chat request (a prompt of about PAD bytes,
// default 2048); arg 1: the 200 KB coding prompt. The application state is
// the default one, with its flight recorder on a database in a temporary
// directory.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "guardrail/injection.hpp"
#include "guardrail/loop_detector.hpp"
#include "guardrail/redact_request.hpp"
#include "http/client.hpp"
#include "http/runtime.hpp"
#include "json/json.hpp"
#include "load_client.hpp"
#include "models/openai.hpp"
#include "models/unified.hpp"
#include "optimizer/cache_matrix.hpp"
#include "prompts.hpp"
#include "router/classifier.hpp"
#include "router/governance.hpp"
#include "router/handlers.hpp"
#include "router/scope.hpp"
#include "router/state.hpp"

namespace {

using namespace zentu;
namespace fs = std::filesystem;
using models::openai::ChatCompletionRequest;
using models::unified::UnifiedRequest;

constexpr std::string_view kProvider = "openai";
constexpr std::string_view kRoute = "/v1/chat/completions";

// The state the handlers work from, built as the server builds it.
struct Fixture {
  fs::path dir;
  http::Runtime runtime{1};
  std::optional<router::AppState> state;
  http::Headers headers;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zentu-bench-road-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto cfg = config::Config::defaults();
    cfg.state_dir = (dir / "state").string();
    auto local = cache::store::LocalStore::open((dir / "cache.db").string(), util::Duration::from_secs(3600), true);
    if (!local) throw std::runtime_error(local.error().to_string());
    auto client = http::Client::create(runtime.executor());
    if (!client) throw std::runtime_error(client.error());
    state.emplace(router::AppState::create(cfg, cache::store::Store(std::move(local).value()), std::move(*client),
                                           metrics::MetricsRegistry::create()));
    headers.add("host", "127.0.0.1");
    headers.add("content-type", "application/json");
    headers.add("authorization", "Bearer sk-bench-0000");
  }
  ~Fixture() {
    state.reset();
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

ChatCompletionRequest parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().to_string());
  auto r = ChatCompletionRequest::from_value(std::move(*v));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Everything the road has computed up to a stage.
struct Prepared {
  std::string body;
  ChatCompletionRequest request;
  router::scope::RequestScope scope;
  std::string scope_key;
  std::string prompt_text;
  UnifiedRequest view;
};

Prepared prepare(std::int64_t arg) {
  const auto& st = *fixture().state;
  Prepared p;
  p.body = body(arg);
  p.request = parse(p.body);
  optimizer::enforce_cache_matrix(p.request);
  router::scope::ScopeResolver resolver{st.trusted_proxy_cidrs, st.trust_upstream_gateway};
  p.scope = resolver.from_request(fixture().headers, "127.0.0.1");
  p.scope_key = p.scope.text();
  p.prompt_text = p.request.extract_prompt_state().user;
  p.view = models::unified::from_openai(ChatCompletionRequest(p.request));
  return p;
}

router::governance::GateCall gate(const Prepared& p) {
  return router::governance::GateCall{kProvider, kRoute, true, p.scope_key, fixture().state->governance.clock->now()};
}

router::governance::LlmFlightSink sink() {
  const router::AppState* st = &*fixture().state;
  return [st](const router::governance::LlmFlight& f) {
    router::handlers::record_llm_flight(*st, f.kind, f.provider, f.model, f.route, f.cache_status, f.request,
                                        f.session_key, f.estimated_tokens, router::handlers::to_duration(f.elapsed),
                                        f.redaction_count, f.detail, f.enforced);
  };
}

using Clock = std::chrono::steady_clock;

void set_time(benchmark::State& state, Clock::time_point start) {
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
}

// Each benchmark prepares a fresh request outside the timing, then times one
// stage on it (manual timing: pausing the benchmark's own timers costs more
// than some stages).
template <typename Stage>
void run_stage(benchmark::State& state, Stage stage) {
  for (auto _ : state) {
    Prepared p = prepare(state.range(0));
    const auto start = Clock::now();
    stage(p);
    benchmark::ClobberMemory();
    set_time(state, start);
  }
}

void BM_Parse(benchmark::State& state) {
  run_stage(state, [](Prepared& p) { benchmark::DoNotOptimize(parse(p.body)); });
}

// The body the request plugins would see, written again from the parsed form.
void BM_PluginBody(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    std::string out;
    p.request.write(out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_ScopeAndPromptText(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    const auto& st = *fixture().state;
    router::scope::ScopeResolver resolver{st.trusted_proxy_cidrs, st.trust_upstream_gateway};
    auto scope = resolver.from_request(fixture().headers, "127.0.0.1");
    benchmark::DoNotOptimize(scope.text());
    benchmark::DoNotOptimize(p.request.extract_prompt_state());
  });
}

void BM_Classifier(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    benchmark::DoNotOptimize(
        router::classifier::classify_complexity(p.prompt_text, p.request.messages.size(), false));
  });
}

void BM_UnifiedView(benchmark::State& state) {
  run_stage(state, [](Prepared& p) { benchmark::DoNotOptimize(models::unified::from_openai(std::move(p.request))); });
}

void BM_InjectionScan(benchmark::State& state) {
  run_stage(state, [](Prepared& p) { benchmark::DoNotOptimize(guardrail::injection::scan_messages(p.view.messages)); });
}

void BM_EarlyGovernance(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    benchmark::DoNotOptimize(
        router::governance::check_early_governance(fixture().state->governance, p.view, gate(p), sink()));
  });
}

void BM_LoopDetector(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    benchmark::DoNotOptimize(guardrail::loop_detector::detect_tool_call_loops(p.view.messages, 3));
  });
}

// Redaction and compression as the handler runs them.
void BM_RedactAndCompress(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    benchmark::DoNotOptimize(router::handlers::apply_unified_middleware(*fixture().state, std::move(p.view), p.scope));
  });
}

void BM_CacheKey(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    benchmark::DoNotOptimize(router::handlers::unified_cache_key(*fixture().state, p.scope, p.view, kProvider));
  });
}

// The cache-miss event: fingerprint, chain hash, ring, queue for the disk.
void BM_FlightRecord(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    router::handlers::record_llm_flight(*fixture().state, flight_recorder::FlightKind::CacheMiss, kProvider,
                                        p.view.model, kRoute, "miss", &p.view, p.scope_key, 100,
                                        util::Duration::from_millis(1), 0, "cache miss", false);
  });
}

void BM_CircuitBreaker(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    const std::string key = "breaker-" + std::to_string(g_counter.fetch_add(1));
    benchmark::DoNotOptimize(
        router::governance::trip_circuit_breaker(fixture().state->governance, key, p.view, gate(p), sink()));
  });
}

void BM_OutboundBody(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    auto out = models::unified::to_openai(std::move(p.view));
    std::string text;
    out.write(text);
    benchmark::DoNotOptimize(text);
  });
}

void BM_Metrics(benchmark::State& state) {
  run_stage(state, [](Prepared& p) {
    const auto& m = fixture().state->metrics;
    m.request_body_bytes->with_label_values({kProvider}).observe(static_cast<double>(p.body.size()));
    m.cache_misses_total->with_label_values({kProvider}).inc();
    m.record_upstream(kProvider, 200, util::Duration::from_millis(1));
    m.record_request(kProvider, p.view.model, kRoute, false, "miss", util::Duration::from_millis(1));
  });
}

// Every stage above in order, as one cache miss walks them.
void BM_WholeRoad(benchmark::State& state) {
  const auto& st = *fixture().state;
  for (auto _ : state) {
    const std::string text = body(state.range(0));
    const auto start = Clock::now();
    auto request = parse(text);
    optimizer::enforce_cache_matrix(request);
    std::string plugin_body;
    request.write(plugin_body);
    st.metrics.request_body_bytes->with_label_values({kProvider}).observe(static_cast<double>(plugin_body.size()));
    router::scope::ScopeResolver resolver{st.trusted_proxy_cidrs, st.trust_upstream_gateway};
    Prepared p;
    p.scope = resolver.from_request(fixture().headers, "127.0.0.1");
    p.scope_key = p.scope.text();
    p.prompt_text = request.extract_prompt_state().user;
    benchmark::DoNotOptimize(router::classifier::classify_complexity(p.prompt_text, request.messages.size(), false));
    p.view = models::unified::from_openai(std::move(request));
    benchmark::DoNotOptimize(guardrail::injection::scan_messages(p.view.messages));
    benchmark::DoNotOptimize(router::governance::check_early_governance(st.governance, p.view, gate(p), sink()));
    benchmark::DoNotOptimize(guardrail::loop_detector::detect_tool_call_loops(p.view.messages, 3));
    auto mw = router::handlers::apply_unified_middleware(st, std::move(p.view), p.scope);
    const std::string key = router::handlers::unified_cache_key(st, p.scope, mw.key, kProvider);
    st.metrics.cache_misses_total->with_label_values({kProvider}).inc();
    router::handlers::record_llm_flight(st, flight_recorder::FlightKind::CacheMiss, kProvider, mw.forward.model, kRoute,
                                        "miss", &mw.forward, p.scope_key, 100, util::Duration::from_millis(1), 0,
                                        "cache miss", false);
    benchmark::DoNotOptimize(router::governance::trip_circuit_breaker(st.governance, key, mw.forward, gate(p), sink()));
    auto out = models::unified::to_openai(std::move(mw.forward));
    std::string forward;
    out.write(forward);
    benchmark::DoNotOptimize(forward);
    st.metrics.record_upstream(kProvider, 200, util::Duration::from_millis(1));
    st.metrics.record_request(kProvider, out.model, kRoute, false, "miss", util::Duration::from_millis(1));
    set_time(state, start);
  }
}

// Fixed iteration counts: with manual timing the library would otherwise
// keep preparing requests until the timed stages alone add up to its
// minimum time.
#define ROAD_STAGE(fn)                                                                   \
  BENCHMARK(fn)->Arg(0)->Iterations(4000)->UseManualTime()->Unit(benchmark::kMicrosecond); \
  BENCHMARK(fn)->Arg(1)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond)
ROAD_STAGE(BM_Parse);
ROAD_STAGE(BM_PluginBody);
ROAD_STAGE(BM_ScopeAndPromptText);
ROAD_STAGE(BM_Classifier);
ROAD_STAGE(BM_UnifiedView);
ROAD_STAGE(BM_InjectionScan);
ROAD_STAGE(BM_EarlyGovernance);
ROAD_STAGE(BM_LoopDetector);
ROAD_STAGE(BM_RedactAndCompress);
ROAD_STAGE(BM_CacheKey);
ROAD_STAGE(BM_FlightRecord);
ROAD_STAGE(BM_CircuitBreaker);
ROAD_STAGE(BM_OutboundBody);
ROAD_STAGE(BM_Metrics);
ROAD_STAGE(BM_WholeRoad);

}  // namespace
