/*
 * Takes model requests of the chat and messages routes from the bridge token check to the
 * response. Each handler lets begin_road admit, parse and run plugins, then fills a Road with a
 * unified request and a closure that writes the outbound body in its own wire form. common_road
 * does the rest for both: guardrails, redaction, cache lookups, budget and circuit breaker, then
 * the upstream call. The order matters, since later steps use moved or redacted data. Plugins,
 * Redis reads, embeddings and the local verify write run on the blocking pool.
 */
#include "router/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "budget/budget.hpp"
#include "cache/entry.hpp"
#include "cache/key_material.hpp"
#include "cache/semantic.hpp"
#include "flight_recorder/event.hpp"
#include "guardrail/loop_detector.hpp"
#include "guardrail/redact_request.hpp"
#include "identity_ctx/identity_ctx.hpp"
#include "json/json.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "optimizer/cache_matrix.hpp"
#include "optimizer/reasoning.hpp"
#include "proxy/replay.hpp"
#include "router/bridge_auth.hpp"
#include "router/classifier.hpp"
#include "router/correlate.hpp"
#include "router/forward.hpp"
#include "router/governance.hpp"
#include "router/problem.hpp"
#include "telemetry/genai.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::router::handlers {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::router::handlers";

using flight_recorder::FlightKind;
using models::unified::UnifiedMessage;
using models::unified::UnifiedRequest;
using models::unified::WireForm;

// The labels of one model route.
struct Route {
  // Both views point at string literals, so a Route can be copied freely and kept across
  // suspensions.
  std::string_view provider;
  std::string_view path;
  WireForm form;
  bool openai() const { return form == WireForm::OpenAI; }
};
constexpr Route kChatRoute{"openai", "/v1/chat/completions", WireForm::OpenAI};
constexpr Route kMessagesRoute{"anthropic", "/v1/messages", WireForm::Anthropic};

std::string loop_break_stream(const Route& route, std::string_view function, std::uint32_t count) {
  std::string name;
  // The tool name comes from the request and is spliced into hand-written JSON, so it is escaped
  // first; a bare quote in it would end the string early.
  json::write_escaped(function, name);
  std::string n = std::to_string(count);
  if (route.openai()) {
    // This form closes the answer itself, with a finish reason and the [DONE] marker, so the
    // client sees a completed turn.
    return "data: {\"choices\": [{\"delta\": {\"content\": \"\\n\\n[ZENTU LOOP DETECTED]: Tool \\\"" + name +
           "\\\" was called " + n +
           " times with identical arguments. Breaking agent loop.\"},\"finish_reason\": \"stop\"}]}\n\ndata: [DONE]\n\n";
  }
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\"\\n\\n[ZENTU LOOP DETECTED]: Tool \\\"" +
         name + "\\\" called " + n + " times with identical arguments.\"}}\n\n";
}

// What the road keeps for one request.
struct Road {
  // Shared ownership keeps the state alive while the road is suspended; references into it, such
  // as st in common_road, rely on this.
  std::shared_ptr<const AppState> state;
  Route route;
  Instant start;
  http::Headers headers;
  scope::RequestScope scope;
  std::string scope_key;
  std::string prompt_text;
  // On the chat route this is taken after the model router has run, on the messages route before
  // it. The blocked-request metric picks its label with that in mind.
  std::string request_model;  // as parsed (or as a plugin replaced it)
  // Moved out when common_road calls the middleware. After that point the request lives in the
  // middleware result and this member must not be read.
  UnifiedRequest working;
  // Form-specific: builds the outbound body from the forward view, or the
  // reasoning refusal.
  std::function<std::variant<http::Response, std::string>(UnifiedRequest)> outbound;

  governance::GateCall gate_call() const {
    return governance::GateCall{route.provider, route.path, route.openai(), scope_key, start};
  }
  // Uses the clock that begin_road took start from, so the two instants are comparable.
  util::Duration elapsed() const { return to_duration(state->governance.clock->now() - start); }

  void flight(FlightKind kind, std::string_view model, std::string_view cache_status, const UnifiedRequest* request,
              std::uint64_t tokens, std::uint32_t redactions, std::string_view detail, bool enforced) const {
    record_llm_flight(*state, kind, route.provider, model, route.path, cache_status, request, scope_key, tokens,
                      elapsed(), redactions, detail, enforced);
  }

  governance::LlmFlightSink sink() const {
    // The sink holds a plain pointer, not a share of the state, so it must not outlive the road it
    // came from.
    const AppState* st = state.get();
    return [st](const governance::LlmFlight& f) {
      record_llm_flight(*st, f.kind, f.provider, f.model, f.route, f.cache_status, f.request, f.session_key,
                        f.estimated_tokens, to_duration(f.elapsed), f.redaction_count, f.detail, f.enforced);
    };
  }
};

// Adds up the system prompt and the text of each message. Content that content_text leaves out is
// not counted.
std::uint64_t token_estimate(const UnifiedRequest& view) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = budget::BudgetTracker::estimate_tokens(view.system.text());
  for (const auto& m : view.messages) {
    std::uint64_t t = budget::BudgetTracker::estimate_tokens(models::openai::content_text(m.content));
    // Saturates instead of wrapping. If a message estimates to 10 and the total is already above
    // the maximum minus 10, the result is the maximum, so a huge request cannot look small to the
    // budget.
    total = total > kMax - t ? kMax : total + t;
  }
  return total;
}

void apply_model_router(const AppState& st, std::string& model, std::string_view prompt, std::size_t message_count,
                        bool has_tools) {
  // Changes model in place, and only for a tier whose target is configured; otherwise the
  // requested model stays. The Standard tier leaves it alone without a log line.
  switch (classifier::classify_complexity(prompt, message_count, has_tools)) {
    case classifier::ComplexityTier::Nano:
      // The model name is swapped only when a local upstream address exists to serve it.
      if (st.local_upstream_url) {
        ZLOG_INFO(kTarget, "model router: Nano \xE2\x86\x92 local model", {"model", st.moe_default_model});
        model = st.moe_default_model;
      }
      break;
    case classifier::ComplexityTier::Micro:
      if (st.cheap_model) {
        ZLOG_INFO(kTarget, "model router: Micro \xE2\x86\x92 cheap model", {"model", *st.cheap_model});
        model = *st.cheap_model;
      }
      break;
    case classifier::ComplexityTier::Standard:
      break;
    case classifier::ComplexityTier::Complex:
      ZLOG_INFO(kTarget, "model router: Complex tier \xE2\x80\x94 keeping configured model", {"tier", "complex"},
                {"model", model});
      break;
  }
}

void finish_headers(Road& road, http::Response& resp, const std::optional<guardrail::injection::InjectionHit>& hit,
                    std::uint64_t used, std::uint64_t redactions) {
  // The headers must be set before the response is returned, because a streamed body cannot add
  // them later. The caller supplies used: the current total for a cache hit, the newly charged
  // total after forwarding.
  attach_guardrail_headers(resp.headers, hit, used, *road.state->budget, road.scope_key,
                           road.state->enforcement_mode);
  attach_redaction_count(resp.headers, redactions);
}

// A replayed cache entry, metered when the replay ends.
http::Response replay_response(const Road& road, std::string raw_sse, const proxy::pipeline::RedactionMapHandle& map,
                               const std::string& model, std::string_view cache_status, std::string_view header) {
  auto replay = proxy::replay::create_cached_replay_stream(std::move(raw_sse), map, road.state->cache_hit_delay,
                                                           road.route.form, road.state->metrics);
  // Start is the road's own, so the recorded time covers the lookup and the paced replay. The
  // stream label is fixed to true because store_cache_key gives no key to other requests.
  auto metered = metered_stream(std::move(replay), road.state->metrics, std::string(road.route.provider), model,
                                std::string(road.route.path), true, std::string(cache_status), road.start);
  return sse_response(std::move(metered), header);
}

// A read of the response cache. The file store is read in place (a read of
// mapped memory); a Redis round trip runs on the blocking pool, so the
// worker keeps serving its other connections however long Redis takes.
http::Task<util::Result<std::optional<cache::entry::Entry>, cache::store::StoreError>> cache_get(
    std::shared_ptr<const AppState> state, std::string key) {
  if (!state->store.redis()) co_return state->store.get(key);
  const cache::store::Store& store = state->store;
  // The job borrows the key and the store. Both stay valid because this coroutine holds the key
  // and a share of the state until the job has finished.
  auto job = [&store, &key] { return store.get(key); };
  auto got = co_await state->blocking_pool->run(std::move(job));
  co_return got;
}

// Steps shared by both roads once the working view exists.
http::Task<http::Response> common_road(Road road) {
  const AppState& st = *road.state;
  const auto mode = st.enforcement_mode;
  using Mode = zentu_types::mode::EnforcementMode;
  const std::string provider(road.route.provider);

  // Tool-result cache.
  if (st.tool_cache) {
    // Runs before redaction, so results are stored as they arrived in the request, filed under the
    // scope key.
    if (auto n = populate_tool_cache(road.working.messages, *st.tool_cache, road.scope_key); n > 0)
      ZLOG_DEBUG(kTarget, "tool cache: stored " + std::to_string(n) + " result(s)", {"count", n},
                 {"scope", road.scope_key});
  }

  // Injection scan.
  std::optional<guardrail::injection::InjectionHit> finding;
  // Disabled mode skips the scan altogether; the other modes scan and report, and blocking is
  // decided further down.
  if (st.enable_injection_scan && mode != Mode::Disabled) {
    finding = guardrail::injection::scan_messages(road.working.messages);
    if (finding) {
      st.metrics.injections_detected_total->inc();
      // The snippet is request text: it may hold a secret, so it is redacted
      // before it is logged or recorded.
      std::string snippet;
      {
        // A throwaway map: placeholders made for the log snippet must not end up in the map that
        // later restores this request's answer.
        guardrail::redaction_map::RedactionMap scratch;
        snippet = guardrail::redactor::redact_text(finding->snippet, scratch);
      }
      ZLOG_WARN(kTarget, "zentu guardrail: MCP prompt injection detected", {"pattern", finding->pattern},
                {"role", finding->role}, {"snippet", snippet});
      // Refusing needs both Enforce mode and the block switch. With either missing, the finding is
      // logged and recorded as observed, and the request goes on with a warning header.
      bool blocking = mode == Mode::Enforce && st.injection_block;
      std::string detail = "injection pattern '" + finding->pattern + "' in " + finding->role + " message";
      road.flight(FlightKind::Injection, road.working.model, blocking ? "blocked" : "observed", &road.working, 0, 0,
                  detail, blocking);
      if (blocking) {
        st.metrics.injections_blocked_total->inc();
        // The two routes set request_model at different points. The chat label is the model after
        // routing, while the messages label is the model before it.
        st.metrics.record_request(provider, road.route.openai() ? road.working.model : road.request_model,
                                  road.route.path, road.working.stream, "blocked", road.elapsed());
        auto resp = problem_response(400, "Prompt Injection Detected",
                                     "Pattern '" + finding->pattern + "' detected in " + finding->role +
                                         " message. Request blocked by Zentu guardrail.");
        try_set_header(resp.headers, "x-zentu-mode", mode.name());
        co_return resp;
      }
      // The finding lives on until the response headers are built, so its raw snippet is replaced
      // with the redacted one here.
      finding->snippet = std::move(snippet);
    }
  }

  // Early governance: kill switch, rate limit, tool storm.
  {
    // Runs ahead of redaction and the cache lookups, so a refused request costs neither and cannot
    // be answered from the cache.
    auto refusal = governance::check_early_governance(st.governance, road.working, road.gate_call(), road.sink());
    if (refusal) co_return std::move(*refusal);
  }

  // Tool-call loops.
  if (mode != Mode::Disabled) {
    if (auto loop = guardrail::loop_detector::detect_tool_call_loops(road.working.messages, st.tool_loop_threshold)) {
      ZLOG_WARN(kTarget, "zentu guardrail: tool-call loop detected", {"function", loop->tool_name},
                {"count", loop->count}, {"threshold", st.tool_loop_threshold});
      std::string detail = "Tool '" + loop->tool_name + "' was called " + std::to_string(loop->count) +
                           " times with identical arguments.";
      bool enforce = mode == Mode::Enforce;
      road.flight(FlightKind::ToolLoop, road.working.model, enforce ? "blocked" : "observed", &road.working, 0, 0,
                  detail, enforce);
      st.metrics.agent_loops_stopped_total->inc();
      // In other modes the loop is logged, recorded and counted, and the request continues.
      if (enforce) {
        // A streaming client gets a 200 stream whose text explains the stop, which it can read
        // like a normal answer. A client that did not ask for a stream gets a 429 problem response
        // with the same facts.
        http::Response resp =
            road.working.stream
                ? sse_response(single_chunk_stream(loop_break_stream(road.route, loop->tool_name, loop->count)))
                : problem_response(429, "Agent Loop Detected", detail);
        try_set_header(resp.headers, "x-zentu-circuit-open", "true");
        co_return resp;
      }
    }
  }

  // Must be taken here, because the next step moves the working request away. It therefore
  // measures the prompt before redaction and compression, and this same figure is later charged to
  // the budget.
  const std::uint64_t estimate = token_estimate(road.working);

  // Redaction and compression.
  auto mw = apply_unified_middleware(st, std::move(road.working), road.scope);
  // The map handle is null when nothing was redacted or redaction is off, which counts as 0.
  const std::uint64_t redactions = mw.map ? mw.map->len() : 0;
  // What besides the prompt state goes upstream and shapes the answer: it
  // keys the exact cache and the semantic namespace alike.
  const std::string settings = models::unified::settings_material(mw.key);
  const std::string cache_key = unified_cache_key(st, road.scope, mw.key, road.route.provider, settings);
  // The two keys differ in purpose. cache_key identifies the prompt for the circuit breaker, while
  // store_key is empty unless this answer may be read from or written to the store.
  const std::string store_key = store_cache_key(st, cache_key, mw.forward.stream);

  // An empty key means cache, breaker and budget are all off, so the whole block is skipped, its
  // miss metric and flight record included.
  if (!cache_key.empty()) {
    if (!store_key.empty()) {
      auto got = co_await cache_get(road.state, store_key);
      // Two layers are tested: whether the read worked and whether it found an entry. A failing
      // store thus behaves like a miss and does not fail the request.
      if (got && *got) {
        const cache::entry::Entry& entry = **got;
        ZLOG_INFO(kTarget, "cache hit", {"key", store_key}, {"format", road.route.provider});
        st.metrics.record_cache_hit(provider, entry.raw_sse.size());
        // Zero tokens are recorded and the budget is only read on this path, so a hit costs the
        // session nothing.
        road.flight(FlightKind::CacheHit, mw.forward.model, "hit", &mw.forward, 0, static_cast<std::uint32_t>(redactions),
                    "exact prompt-state cache hit", false);
        auto resp = replay_response(road, entry.raw_sse, mw.map, mw.forward.model, "hit", "HIT");
        finish_headers(road, resp, finding, st.budget->current(road.scope_key), redactions);
        co_return resp;
      }
      ZLOG_INFO(kTarget, "cache miss", {"key", store_key}, {"format", road.route.provider});

      // This model is answered from a fixed stream and does not go upstream, so neither the
      // semantic lookup nor the budget check below applies to it.
      if (road.route.openai() && mw.forward.model == kLocalVerifyModel)
        co_return co_await serve_local_verify_miss(road.state, store_key, mw.forward.model, mw.map, finding,
                                                   road.scope_key, road.start);

      // Semantic lookup, on the prompt as the client wrote it.
      auto vector = co_await embed_off_thread(road.state, road.prompt_text);
      if (vector && st.vector_index) {
        // The namespace limits matches to the same scope, model, provider and settings, so a
        // similar prompt from another scope cannot be answered from this one.
        const std::string ns = semantic_namespace(road.scope_key, mw.forward.model, provider, settings);
        auto match = st.vector_index->find_closest(ns, *vector, 0.94f);
        if (match) {
          auto found = co_await cache_get(road.state, *match);
          // The index holds store keys, not answers. A key may have no entry in the store, and
          // then the request carries on as a miss.
          if (found && *found) {
            ZLOG_INFO(kTarget, "Semantic cache HIT via vector index for similar intent!", {"key", *match});
            st.metrics.record_cache_hit(provider, (*found)->raw_sse.size());
            auto resp = replay_response(road, (*found)->raw_sse, mw.map, mw.forward.model, "semantic", "SEMANTIC");
            finish_headers(road, resp, finding, st.budget->current(road.scope_key), redactions);
            co_return resp;
          }
        }
        // Done after the search, so a prompt cannot match itself. The key is indexed before its
        // answer exists, which is one reason a match is checked against the store above. The
        // vector is moved, so this has to be its last use.
        st.vector_index->insert(ns, store_key, road.prompt_text, std::move(*vector));
      }
    }
    st.metrics.cache_misses_total->with_label_values({provider}).inc();
    road.flight(FlightKind::CacheMiss, mw.forward.model, "miss", &mw.forward, estimate,
                static_cast<std::uint32_t>(redactions), "cache miss \xE2\x80\x94 forwarding upstream", false);

    // Session budget.
    if (st.budget->limit > 0) {
      std::uint64_t used = st.budget->current(road.scope_key);
      // The test looks at tokens already charged, not at this request's estimate. With a limit of
      // 1000, a session at 999 still passes however large the request is, and one at exactly 1000
      // is over.
      if (used >= st.budget->limit) {
        st.metrics.budget_hits_total->inc();
        ZLOG_WARN(kTarget, "zentu guardrail: session token budget exceeded", {"scope", road.scope_key},
                  {"limit", st.budget->limit}, {"used", used});
        std::string detail = "Session token budget of " + std::to_string(st.budget->limit) +
                             " tokens exceeded. Resets after idle period.";
        // As with injections, refusal needs Enforce mode and the budget's own block switch;
        // otherwise the overrun is reported and the request goes on.
        bool blocking = mode == Mode::Enforce && st.budget->block;
        road.flight(FlightKind::Budget, mw.forward.model, blocking ? "blocked" : "observed", &mw.forward, estimate, 0,
                    detail, blocking);
        if (blocking) {
          auto resp = problem_response(429, "Session Budget Exceeded", detail);
          try_set_header(resp.headers, "x-zentu-mode", mode.name());
          co_return resp;
        }
      }
    }

    // Circuit breaker.
    {
      // Placed after the lookups, so requests answered from the cache do not reach the breaker. It
      // works on cache_key, which exists even for requests that are not stored.
      auto refusal =
          governance::trip_circuit_breaker(st.governance, cache_key, mw.forward, road.gate_call(), road.sink());
      if (refusal) co_return std::move(*refusal);
    }
  }

  // Reasoning policy and the outbound body.
  const std::string model = mw.forward.model;
  const bool stream = mw.forward.stream;
  // The closure was set by the route handler. It returns either the serialized body or a finished
  // refusal from the reasoning policy.
  auto outbound = road.outbound(std::move(mw.forward));
  if (auto* refused = std::get_if<http::Response>(&outbound)) co_return std::move(*refused);
  std::string body = std::move(std::get<std::string>(outbound));

  http::Response resp = co_await forward_upstream(road.state, road.headers, std::move(body), store_key, model,
                                                  road.start, std::string(road.route.path), provider, mw.map, stream,
                                                  road.route.form);
  // Charges the estimate once the forwarding call has returned, whatever status it produced. Cache
  // hits and refusals left earlier and are not charged.
  std::uint64_t used = st.budget->record(road.scope_key, estimate);
  finish_headers(road, resp, finding, used, redactions);
  co_return resp;
}

// Steps 1 to 3 of both roads: the bridge token, the start instant and the
// body as JSON. A response when the road ends here.
std::optional<http::Response> admit(const AppState& st, const http::Request& req) {
  // Only the token check happens here; begin_road takes the start instant and parses the body once
  // this returns nothing.
  if (auto ok = bridge_auth::require_bridge_token(st.bridge_token, req.headers); !ok)
    return bridge_auth::into_response(ok.error());
  return std::nullopt;
}

http::Response parse_failure(const AppState& st, std::string_view provider, const std::string& error) {
  // Counted under a fixed "parse" kind, so malformed bodies can be told apart from other errors of
  // the same provider.
  st.metrics.errors_total->with_label_values({provider, "parse"}).inc();
  return problem_response(400, "Invalid Request", "invalid json: " + error);
}

template <typename Req>
util::Result<Req, std::string> parse_request(std::string_view body) {
  // Two stages can fail, the JSON syntax and then the shape the request type demands. Both end up
  // as one message string, so the caller needs a single failure path.
  auto value = json::parse(body);
  if (!value) return util::unexpected(value.error().to_string());
  auto req = Req::from_value(std::move(*value));
  if (!req) return util::unexpected(req.error().to_string());
  return std::move(*req);
}

// The plugins run on the blocking pool: a plugin call takes up to its time
// limit, and the worker keeps serving its other connections meanwhile.
template <typename Req>
http::Task<std::optional<http::Response>> plugins_stage(std::shared_ptr<const AppState> state, std::string_view path,
                                                        const http::Headers& headers, Req& request,
                                                        std::string& plugin_body) {
  const AppState& st = *state;
  if (!st.plugins->active()) co_return std::nullopt;
  // The job borrows headers and plugin_body from begin_road, which stays suspended until the
  // plugins have returned. Neither may be changed while the job runs.
  auto job = [&st, path, &headers, &plugin_body] { return run_wasm_plugins(*st.plugins, path, headers, plugin_body); };
  PluginOutcome outcome = co_await st.blocking_pool->run(std::move(job));
  if (auto* blocked = std::get_if<http::Response>(&outcome)) co_return std::move(*blocked);
  auto& cont = std::get<PluginContinue>(outcome);
  if (cont.body) {
    // The replacement is parsed before anything is overwritten. Request and plugin_body change
    // together or not at all, so the size metric taken later matches the request that is really
    // used.
    auto replaced = parse_request<Req>(*cont.body);
    if (replaced) {
      request = std::move(*replaced);
      plugin_body = std::move(*cont.body);
    } else {
      ZLOG_WARN(kTarget, "WASM plugin returned invalid modified body, ignoring.");
    }
  }
  co_return std::nullopt;
}

}  // namespace

// ---- shared stages ------------------------------------------------------------

PluginOutcome run_wasm_plugins(const plugins::wasm::PluginManager& manager, std::string_view path,
                               const http::Headers& headers, std::string_view body) {
  if (!manager.active()) return PluginContinue{};
  std::vector<std::pair<std::string, std::string>> visible;
  for (const auto& h : headers) {
    // Headers whose value fails this check are left out of the plugins' view; the request's own
    // headers are not changed.
    if (!bridge_auth::is_usable_header_value(h.value)) continue;
    // Names are lower-cased so that spelling variants meet: "X-A: 1" followed by "x-a: 2" gives
    // one entry, "x-a" with value "2", at the place of the first.
    std::string name = util::unicode::ascii_lower(h.name);
    auto it = std::find_if(visible.begin(), visible.end(), [&](const auto& p) { return p.first == name; });
    if (it != visible.end()) it->second = h.value;  // the last value wins
    else visible.emplace_back(std::move(name), h.value);
  }
  auto view = plugins::wasm::build_request_view(std::string(path), "POST", visible, std::string(body));
  auto outcome = plugins::wasm::run_request_plugins(manager, std::move(view));
  if (auto* block = std::get_if<plugins::wasm::PluginBlock>(&outcome))
    return problem_response(block->status, block->title, block->detail);
  auto& cont = std::get<plugins::wasm::PluginContinue>(outcome);
  // A plugin that fails to execute does not stop the request: the error is logged and the road
  // goes on. Only an explicit block outcome turns into a response.
  if (cont.error) ZLOG_WARN(kTarget, "Failed to execute WASM plugins: " + *cont.error);
  return PluginContinue{std::move(cont.body)};
}

MiddlewareResult apply_unified_middleware(const AppState& state, UnifiedRequest view, const scope::RequestScope& scope) {
  proxy::pipeline::RedactionMapHandle map;
  if (state.enable_redaction) {
    // System messages join the system prompt, as they always did on the way
    // through the redactor; each keeps a block of its own.
    models::unified::merge_system_messages(view);
    // Scans the view and returns the map of what it replaced; the same view is then used for both
    // the key and the forward copy.
    auto redacted = guardrail::redactor::redact_unified_request(view);
    // The handle stays null when nothing was found, and callers test for that instead of for an
    // empty map.
    if (redacted->len() > 0) map = std::move(redacted);
  }
  // Copied after redaction and before compression. Cache keys thus rest on the redacted prompt and
  // do not shift with what the compressor makes of it.
  UnifiedRequest key = view;
  // Compression needs both the switch and a compressor object. Otherwise the view moves through
  // unchanged, which is why the key copy had to be made first.
  UnifiedRequest forward = state.enable_compression && state.compressor
                               ? state.compressor->compress_unified_request(scope.text(), std::move(view),
                                                                            state.enable_shrink)
                               : std::move(view);
  // The first two members have the same type, so swapping them would still compile, but would send
  // the uncompressed request and key on the compressed one.
  return {std::move(forward), std::move(key), std::move(map)};
}

std::string unified_cache_key(const AppState& state, const scope::RequestScope& scope, const UnifiedRequest& view,
                              std::string_view provider) {
  // For callers that have not worked out the settings material; common_road passes its own,
  // because it needs the same string for the semantic namespace.
  return unified_cache_key(state, scope, view, provider, models::unified::settings_material(view));
}

std::string unified_cache_key(const AppState& state, const scope::RequestScope& scope, const UnifiedRequest& view,
                              std::string_view provider, std::string_view settings) {
  // Three features need the key, so it is empty only when all of them are off. With the cache
  // disabled but a breaker threshold of 3, a key is still built.
  if (!state.enable_cache && state.circuit_breaker_threshold == 0 && state.budget->limit == 0) return "";
  std::string material = models::unified::extract_cache_key_material(view, state.cache_key_strategy,
                                                                     state.cache_window_size, settings);
  // Scope, model and provider go into the key beside the prompt material, so equal prompts in
  // different scopes do not share an entry.
  return cache::semantic::generate_cache_key(scope.text(), view.model, provider, material);
}

std::string semantic_namespace(std::string_view scope_key, std::string_view model, std::string_view provider,
                               std::string_view settings) {
  std::string ns;
  // The spare 20 bytes cover what is added to the three names: two colons between them, a third
  // before the hash, and 16 hex digits, 19 in all.
  ns.reserve(scope_key.size() + model.size() + provider.size() + 20);
  ns.append(scope_key).append(":").append(model).append(":").append(provider);
  // Without settings the name is just scope, model and provider, as in "s:m:p"; with them, ":" and
  // the first 16 hex digits of their hash follow.
  if (!settings.empty()) ns.append(":").append(util::crypto::sha256_hex(settings).substr(0, 16));
  return ns;
}

std::string store_cache_key(const AppState& state, const std::string& cache_key, bool stream) {
  // Only streamed answers get a store key, since entries are held as raw events and replayed as a
  // stream.
  if (cache_key.empty() || !stream || !state.enable_cache) return "";
  return cache_key;
}

namespace {

const std::string* string_member(const json::Value& v, std::string_view name) {
  // Gives null for a non-object, a missing member or a member that is not a string, so callers
  // need one test. The pointer refers into the value and is good only while that value is left
  // unchanged.
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool typed(const json::Value& v, std::string_view type) {
  const std::string* t = string_member(v, "type");
  return t && *t == type;
}

}  // namespace

std::uint64_t populate_tool_cache(const std::vector<UnifiedMessage>& messages, cache::tool::ToolCache& tool_cache,
                                  std::string_view scope_key) {
  // Works in two passes: the first collects the calls by id, the second matches results to them. A
  // result carries only an id, and the tool's name and arguments come from its call.
  if (!tool_cache.enabled()) return 0;
  // The calls of both wire forms: chat-form `tool_calls`, and tool_use
  // blocks in an assistant turn's content.
  std::map<std::string, std::pair<std::string, std::string>> calls;
  for (const auto& m : messages) {
    if (m.role != "assistant") continue;
    if (m.tool_calls && m.tool_calls->is_array()) {
      for (const auto& call : *m.tool_calls) {
        const std::string* id = string_member(call, "id");
        // A call without an id could not be matched to a result. Leaving empty ids out also means
        // a result without one is treated as unknown below.
        if (!id || id->empty()) continue;
        std::string name = "unknown";
        std::string args;
        auto fn = call.find("function");
        if (fn != call.end() && fn->is_object()) {
          if (const std::string* n = string_member(*fn, "name")) name = *n;
          auto a = fn->find("arguments");
          // Arguments usually arrive as a JSON string and are kept as they are; structured
          // arguments are written as compact JSON, so the map holds text in both cases.
          if (a != fn->end()) args = a->is_string() ? a->get<std::string>() : json::to_compact(*a);
        }
        // If an id occurs twice, the later call replaces the earlier one.
        calls[*id] = {std::move(name), std::move(args)};
      }
    }
    if (m.content.is_array()) {
      for (const auto& block : m.content) {
        const std::string* id = string_member(block, "id");
        // The type and id tests come first, and they also rule out blocks that are not objects, so
        // the find below has an object to work on.
        if (!typed(block, "tool_use") || !id || id->empty()) continue;
        const std::string* name = string_member(block, "name");
        auto input = block.find("input");
        calls[*id] = {name ? *name : "unknown", input != block.end() ? json::to_compact(*input) : std::string()};
      }
    }
  }
  std::uint64_t count = 0;
  auto record = [&](const std::string& id, const std::string& text) {
    if (text.empty()) return;
    auto it = calls.find(id);
    if (it == calls.end()) {
      // With no matching call, the id stands in for the arguments, which keeps unrelated results
      // from landing on the same entry.
      tool_cache.put_with_hints(scope_key, "unknown_tool", id, text, std::nullopt);
      ++count;
      return;
    }
    const auto& [name, args] = it->second;
    // The result of a writing tool is not cached. Its arguments are searched for a path instead: a
    // call with {"path":"a.txt"} has the cache invalidate what it holds for a.txt, since an
    // earlier read is now out of date.
    if (cache::tool::ToolCategory::is_write(name)) {
      auto parsed = json::parse(args);
      if (parsed && parsed->is_object()) {
        if (const std::string* path = string_member(*parsed, "path")) tool_cache.invalidate_by_path(*path);
      }
      return;
    }
    tool_cache.put_with_hints(scope_key, name, args, text, std::nullopt);
    // Counts stored results only; write calls return before this.
    ++count;
  };
  // The results of both forms: "tool" messages, and tool_result blocks in a
  // user turn's content.
  for (const auto& m : messages) {
    if (m.role == "tool") {
      // A message without an id passes "", which matches no collected call and so takes the
      // unknown-tool branch.
      record(m.tool_call_id.value_or(""), models::unified::content_text(m.content));
    } else if (m.role == "user" && m.content.is_array()) {
      for (const auto& block : m.content) {
        if (!typed(block, "tool_result")) continue;
        const std::string* id = string_member(block, "tool_use_id");
        auto content = block.find("content");
        record(id ? *id : std::string(),
               content != block.end() ? models::unified::content_text(*content) : std::string());
      }
    }
  }
  return count;
}

http::Task<std::optional<cache::vector::Embedding>> embed_off_thread(std::shared_ptr<const AppState> state,
                                                                    std::string text) {
  // No vector is a normal outcome, and the caller then goes on without a semantic lookup.
  if (!state->semantic_encoder || !state->semantic_encoder->loaded()) co_return std::nullopt;
  std::optional<cache::vector::Embedding> out;
  // An exception from the encoder or the pool is caught here and becomes an empty result, so a
  // failed embedding costs the request its semantic lookup and nothing else.
  try {
    auto encoder = state->semantic_encoder;
    // The job owns its encoder handle and the text, so it does not borrow from this coroutine.
    auto job = [encoder, text = std::move(text)] { return encoder->embed(text); };
    auto vector = co_await state->blocking_pool->run(std::move(job));
    out = std::move(vector);
  } catch (const std::exception& e) {
    ZLOG_WARN(kTarget, "semantic embedding task panicked; treating as no vector-cache hit", {"error", e.what()});
    out.reset();
  }
  co_return out;
}

http::Task<http::Response> serve_local_verify_miss(std::shared_ptr<const AppState> state, std::string store_key,
                                                   std::string model, proxy::pipeline::RedactionMapHandle map,
                                                   std::optional<guardrail::injection::InjectionHit> injection,
                                                   std::string scope_key, Instant start) {
  const AppState& st = *state;
  cache::entry::Entry entry;
  // Stored under the key that just missed, so the same request can be answered by the exact lookup
  // next time.
  entry.key = store_key;
  entry.raw_sse = std::string(kLocalVerifyStream);
  entry.model = model;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 would give a negative time; it is stored as 0.
  entry.created_at = std::max<std::int64_t>(now.count(), 0);
  // A write that waits for the disk or for Redis: off the worker.
  struct Written {
    util::Result<void, cache::store::StoreError> put;
    util::Result<std::uint64_t, cache::store::StoreError> count;
  };
  const cache::store::Store& store = st.store;
  auto job = [&store, &entry] {
    auto put = store.put(entry);
    // Starts out as an error, so the field has a value when the write fails. The entries are
    // counted only after a successful write.
    util::Result<std::uint64_t, cache::store::StoreError> count = util::unexpected(cache::store::StoreError());
    if (put) count = store.count();
    return Written{std::move(put), std::move(count)};
  };
  Written written = co_await st.blocking_pool->run(std::move(job));
  if (!written.put) {
    ZLOG_ERROR(kTarget, "local verify cache put failed", {"error", written.put.error().to_string()});
    // Unlike a failed cache read, which passes as a miss, a failed write ends the request with a
    // 500 that carries the store's error.
    co_return problem_response(500, "Cache Store Failed",
                               "zentu-local-verify could not write cache entry: " + written.put.error().to_string());
  }
  st.metrics.cache_misses_total->with_label_values({"openai"}).inc();
  st.metrics.cache_stores_total->with_label_values({"openai"}).inc();
  // If counting failed, the gauge keeps its earlier value; the answer is served all the same.
  if (written.count) st.metrics.cache_entries->set(static_cast<double>(*written.count));
  // A zero duration turns the pause between events off, so this answer does not use the configured
  // cache-hit delay.
  auto replay = proxy::replay::create_cached_replay_stream(std::string(kLocalVerifyStream), map, util::Duration{},
                                                           WireForm::OpenAI, st.metrics);
  auto metered = metered_stream(std::move(replay), st.metrics, "openai", model, "/v1/chat/completions", true, "miss",
                                start);
  auto resp = sse_response(std::move(metered));
  // Reads the session total without charging it, since no request went upstream.
  attach_guardrail_headers(resp.headers, injection, st.budget->current(scope_key), *st.budget, scope_key,
                           st.enforcement_mode);
  co_return resp;
}

void record_llm_flight(const AppState& state, FlightKind kind, std::string_view provider, std::string_view model,
                       std::string_view route, std::string_view cache_status, const UnifiedRequest* request,
                       std::string_view session, std::uint64_t estimated_tokens, util::Duration latency,
                       std::uint32_t redaction_count, std::string_view detail, bool enforced) {
  auto& recorder = *state.flight_recorder;
  // A disabled recorder also skips the span and the correlation at the end, not just the stored
  // event.
  if (!recorder.is_enabled()) return;
  flight_recorder::FlightDraft draft;
  draft.plane = "llm";
  draft.kind = kind;
  draft.session = std::string(session);
  draft.provider = std::string(provider);
  draft.model = std::string(model);
  draft.route = std::string(route);
  draft.cache_status = std::string(cache_status);
  draft.estimated_tokens = estimated_tokens;
  draft.redaction_count = redaction_count;
  draft.detail = std::string(detail);
  draft.enforced = enforced;
  draft.latency_ms = latency.as_millis_saturating();
  if (request) {
    // The fingerprint covers the system prompt and then each message on a new line, for example
    // "sys\nfirst\nsecond", so changing the order of messages changes the hash.
    std::string text = request->system.text();
    for (const auto& m : request->messages) {
      text.push_back('\n');
      text += models::unified::content_text(m.content);
    }
    draft.prompt_hash = recorder.prompt_fingerprint(text);
    draft.tool_rounds = flight_recorder::count_tool_rounds(request->messages);
  }
  // Read anew for every record, so a changed environment shows in later events.
  identity_ctx::IdentityContext::from_env().apply_to_draft(draft);
  // The draft is moved away here, so the span below is built from the function's parameters.
  auto event = recorder.record(std::move(draft));
  telemetry::genai::record_llm_span(session, provider, model, estimated_tokens, 0, latency.as_millis_saturating());
  // Correlation needs the recorded event; if the recorder returned none, the step is skipped.
  if (event) governance::correlate(state.correlation, *event);
}

// ---- the two roads -------------------------------------------------------------

namespace {

// The head both roads share: bridge token, start instant, parsing, the
// plugin body and plugins, the body-size metric, scope and prompt text.
// Either the response that ends the road, or the road begun and the request.
template <typename Req>
struct Begun {
  Road road;
  Req request;
};

template <typename Req, typename Rewrite>
http::Task<std::variant<http::Response, Begun<Req>>> begin_road(std::shared_ptr<const AppState> state,
                                                                http::Request& req, Route route, Rewrite rewrite) {
  const AppState& st = *state;
  // The token is checked before the body is parsed, so a refused caller causes no parsing and no
  // plugin calls.
  if (auto refused = admit(st, req)) co_return std::move(*refused);
  Instant start = st.governance.clock->now();

  auto parsed = parse_request<Req>(req.body);
  if (!parsed) co_return parse_failure(st, route.provider, parsed.error());
  Req request = std::move(*parsed);
  // The route's rewrite comes before serialization, so plugins see the request as rewritten.
  rewrite(request);

  std::string plugin_body;
  plugin_body.reserve(128);
  // Plugins get the request written out again from its parsed form, not the client's raw bytes.
  // The size metric below measures this text, or the body a plugin put in its place.
  request.write(plugin_body);
  auto blocked = co_await plugins_stage(state, route.path, req.headers, request, plugin_body);
  if (blocked) co_return std::move(*blocked);
  st.metrics.request_body_bytes->with_label_values({route.provider}).observe(static_cast<double>(plugin_body.size()));

  scope::ScopeResolver resolver{st.trusted_proxy_cidrs, st.trust_upstream_gateway};
  Begun<Req> b;
  b.road.state = state;
  b.road.route = route;
  b.road.start = start;
  // Scope resolution reads the headers and the peer address, so it has to come before the headers
  // are moved into the road.
  b.road.scope = resolver.from_request(req.headers, req.peer.ip);
  b.road.scope_key = b.road.scope.text();
  // Taken after the plugins, so it reflects a replaced request, and before the request itself is
  // moved.
  b.road.prompt_text = request.extract_prompt_state().user;
  b.road.headers = std::move(req.headers);
  b.request = std::move(request);
  co_return b;
}

template <typename Messages>
bool carries_tool_calls(const Messages& messages) {
  // True as soon as one message has the field set, even if the list in it is empty.
  return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.tool_calls.has_value(); });
}

}  // namespace

http::Task<http::Response> handle_chat_completions(std::shared_ptr<const AppState> state, http::Request req) {
  auto rewrite = [](models::openai::ChatCompletionRequest& r) { optimizer::enforce_cache_matrix(r); };
  auto begun = co_await begin_road<models::openai::ChatCompletionRequest>(state, req, kChatRoute, rewrite);
  if (auto* done = std::get_if<http::Response>(&begun)) co_return std::move(*done);
  // Both names refer into begun, which stays in this coroutine's frame, so they can be changed and
  // moved from here.
  auto& [road, request] = std::get<Begun<models::openai::ChatCompletionRequest>>(begun);

  // The verify model skips the router: a rewritten name would no longer match the check in
  // common_road that serves it locally.
  if (request.model != kLocalVerifyModel)
    apply_model_router(*state, request.model, road.prompt_text, request.messages.size(),
                       carries_tool_calls(request.messages));
  road.request_model = request.model;
  // Consumes the request, so the router and the model label above had to read it first.
  road.working = models::unified::from_openai(std::move(request));
  // Called by common_road after redaction and compression. It holds its own share of the state
  // instead of borrowing from this function.
  road.outbound = [state](UnifiedRequest forward) -> std::variant<http::Response, std::string> {
    const auto client_limit = forward.wire.max_completion_tokens;
    auto out = models::unified::to_openai(std::move(forward));
    // The client's own limit is read before the conversion consumes the view and is put back
    // afterwards, so the policy below judges what the client asked for.
    out.max_completion_tokens = client_limit;
    optimizer::reasoning::ReasoningSettings settings{state->reasoning_block, state->max_thinking_tokens};
    // May change the outgoing request in place, so it has to run before the body is written.
    auto policy = optimizer::reasoning::apply_openai_policy(out, settings);
    if (policy.blocked) return problem_response(policy.blocked->status, policy.blocked->title, policy.blocked->detail);
    if (policy.capped)
      ZLOG_INFO(kTarget, "reasoning budget: capped max_completion_tokens", {"model", out.model}, {"cap", *policy.capped});
    std::string body;
    body.reserve(128);
    out.write(body);
    return body;
  };
  co_return co_await common_road(std::move(road));
}

http::Task<http::Response> handle_messages(std::shared_ptr<const AppState> state, http::Request req) {
  auto rewrite = [](models::anthropic::MessagesRequest&) {};
  auto begun = co_await begin_road<models::anthropic::MessagesRequest>(state, req, kMessagesRoute, rewrite);
  if (auto* done = std::get_if<http::Response>(&begun)) co_return std::move(*done);
  auto& [road, request] = std::get<Begun<models::anthropic::MessagesRequest>>(begun);

  // Saved before the router may change working.model, so a blocked request is counted under the
  // model that was asked for.
  road.request_model = request.model;
  road.working = models::unified::from_anthropic(std::move(request));
  // Here the router works on the converted request, because the message list was already moved
  // into it.
  apply_model_router(*state, road.working.model, road.prompt_text, road.working.messages.size(),
                     carries_tool_calls(road.working.messages));
  road.outbound = [state](UnifiedRequest forward) -> std::variant<http::Response, std::string> {
    auto out = models::unified::to_anthropic(std::move(forward));
    optimizer::reasoning::ReasoningSettings settings{state->reasoning_block, state->max_thinking_tokens};
    // Same order as on the chat route: the policy may refuse or adjust the request, and only then
    // is it serialized.
    auto policy = optimizer::reasoning::apply_anthropic_policy(out, settings);
    if (policy.blocked) return problem_response(policy.blocked->status, policy.blocked->title, policy.blocked->detail);
    if (policy.capped)
      ZLOG_INFO(kTarget, "reasoning budget: injected thinking.budget_tokens", {"model", out.model},
                {"cap", *policy.capped});
    std::string body;
    body.reserve(128);
    out.write(body);
    return body;
  };
  co_return co_await common_road(std::move(road));
}

}  // namespace zentu::router::handlers
