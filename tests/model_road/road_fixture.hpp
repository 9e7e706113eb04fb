#pragma once
// A small model-road state for the stage tests: every component in memory
// (the response cache in a temporary folder), the governance clock held
// still, the settings as the default configuration has them until a test
// changes them, and no upstream. A test changes `state()` before it makes
// its first call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "budget/budget.hpp"
#include "cache/store.hpp"
#include "cache/tool.hpp"
#include "cache/vector.hpp"
#include "compressor/state_tracker.hpp"
#include "flight_recorder/event.hpp"
#include "flight_recorder/recorder.hpp"
#include "governance/governance.hpp"
#include "graph/session_graph.hpp"
#include "http/harness.hpp"
#include "http/runtime.hpp"
#include "model_road/call.hpp"
#include "model_road/stages.hpp"
#include "model_road/state.hpp"
#include "plugins/wasm.hpp"
#include "proxy/forward.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace zentu::model_road::testing {

using Mode = zentu_types::mode::EnforcementMode;

class RoadFixture {
 public:
  RoadFixture() {
    auto opened = cache::store::LocalStore::open(dir_.file("cache.db"), util::Duration::from_secs(3600), true);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    store_.emplace(std::move(*opened));
    auto client = http::Client::create(loop_.executor());
    if (!client) throw std::runtime_error(client.error());
    auto pool = std::make_shared<http::BlockingPool>(2);
    auto recorder = flight_recorder::FlightRecorder::in_memory(true, 1000);

    forwarder_ = std::make_shared<proxy::forward::Forwarder>(proxy::forward::Forwarder{
        .upstream = proxy::Upstream{.http_client = std::move(*client),
                                    .upstream_url = "http://127.0.0.1:9",
                                    .fallback_url = {},
                                    .fallback_model = {},
                                    .local_model_pattern = {},
                                    .local_upstream_url = {},
                                    .moe_default_model = "llama3",
                                    .cheap_model = {},
                                    .cheap_model_url = {},
                                    .bridge_token = {},
                                    .upstream_api_key = {}},
        .store = *store_,
        .metrics = metrics_,
        .blocking_pool = pool,
    });
    state_ =
        std::make_shared<RoadState>(RoadState{
            .forwarder = forwarder_,
            .store = *store_,
            .metrics = metrics_,
            .blocking_pool = pool,
            .trusted_proxy_cidrs = {},
            .plugins =
                std::make_shared<const plugins::wasm::PluginManager>(plugins::wasm::PluginManager::without_plugins({})),
            .compressor = std::make_shared<compressor::StateTracker>(100, util::Duration::from_secs(3600)),
            .budget = std::make_shared<budget::BudgetTracker>(0, false, budget::BudgetTracker::kDefaultIdleWindow),
            .tool_cache = std::make_shared<cache::tool::ToolCache>(
                false, std::array<util::Duration, 4>{util::Duration::from_secs(60), util::Duration::from_secs(60),
                                                     util::Duration::from_secs(60), util::Duration::from_secs(60)}),
            .semantic_encoder =
                std::make_shared<const cache::vector::SemanticEncoder>(cache::vector::SemanticEncoder::create(false)),
            .vector_index = std::make_shared<cache::vector::VectorIndex>(),
            .governance =
                governance::GovernanceState{
                    .settings = {},
                    .correlation = {std::make_shared<graph::SessionGraph>(), recorder, metrics_, Mode::Enforce, true},
                    .rate_limiter = std::make_shared<governance::SessionRateLimiter>(0, clock_),
                    .circuit_counts = governance::make_circuit_counts(60, clock_),
                    .clock = clock_,
                },
            .cache_hit_delay = {},
            .enforcement_mode = Mode::Enforce,
        });
  }

  // The state the next calls see.
  RoadState& state() { return *state_; }
  proxy::Upstream& upstream() { return forwarder_->upstream; }
  cache::store::Store& store() { return *store_; }
  metrics::MetricsRegistry& metrics() { return metrics_; }
  util::FakeClock& clock() { return *clock_; }

  // Every setting that names the enforcement mode.
  void set_mode(Mode mode) {
    state_->enforcement_mode = mode;
    state_->governance.settings.mode = mode;
    state_->governance.correlation.mode = mode;
  }

  // A call on `route` whose request has this body and these headers, from a
  // loopback peer.
  ModelCall call(const Route& route, std::string body, http::Headers headers = {}) {
    http::Request req;
    req.method = "POST";
    req.target = std::string(route.path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.headers.add("content-type", "application/json");
    req.peer = {"127.0.0.1", 40000};
    return ModelCall(state_, route, std::move(req));
  }

  // A call that has gone through the stages up to the working view.
  ModelCall working_call(const Route& route, std::string body, http::Headers headers = {}) {
    ModelCall c = call(route, std::move(body), std::move(headers));
    for (Stage::Run stage : {check_bridge_token, parse_body, attribute}) {
      if (stage(c).response) throw std::runtime_error("the request was refused before its working view");
    }
    (route.openai() ? route_chat_model : route_messages_model)(c);
    return c;
  }

  // The same, on through redaction, compression and the cache keys.
  ModelCall keyed_call(const Route& route, std::string body, http::Headers headers = {}) {
    ModelCall c = working_call(route, std::move(body), std::move(headers));
    redact_and_compress(c);
    compute_cache_keys(c);
    return c;
  }

  // Runs an asynchronous stage (or anything else) to its end.
  template <typename T>
  T run(http::Task<T> task) {
    return loop_.run(std::move(task));
  }

  // The flight events recorded so far, oldest first.
  std::vector<flight_recorder::FlightEvent> events() const {
    auto newest_first = state_->governance.correlation.recorder->snapshot(1000);
    return {newest_first.rbegin(), newest_first.rend()};
  }

  // The whole body of an answer, streamed or not.
  std::string body(http::Response& r) {
    if (!r.stream) return r.body;
    return run(read_all(*r.stream));
  }

 private:
  static http::Task<std::string> read_all(http::BodyStream& stream) {
    auto read = co_await http::read_to_end(stream);
    co_return read ? std::move(*read) : std::string("<read failed>");
  }

  test::TempDir dir_{"zentu-road"};
  http::testing::Loop loop_;
  std::optional<cache::store::Store> store_;
  metrics::MetricsRegistry metrics_;
  std::shared_ptr<util::FakeClock> clock_ = std::make_shared<util::FakeClock>();
  std::shared_ptr<proxy::forward::Forwarder> forwarder_;
  std::shared_ptr<RoadState> state_;
};

// Request bodies of both wire forms with one user message.
inline std::string chat_body(const std::string& content, bool stream = true, const std::string& model = "gpt-4o",
                             const std::string& extra = "") {
  return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":)" + json::to_compact(json::Value(content)) + "}]" + extra + "}";
}

inline std::string messages_body(const std::string& content, bool stream = true,
                                 const std::string& model = "claude-sonnet-4", const std::string& extra = "") {
  return R"({"model":")" + model + R"(","max_tokens":64,"stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":)" + json::to_compact(json::Value(content)) + "}]" + extra + "}";
}

inline std::string header(const http::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string("<absent>");
}

}  // namespace zentu::model_road::testing
