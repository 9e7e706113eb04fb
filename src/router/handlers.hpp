#pragma once
// The two model routes, POST /v1/chat/completions and POST /v1/messages, and
// the stages they share: request plugins, redaction and compression, cache
// keys, the tool-result cache, the prompt embedding, the local verification
// model and the flight record of each decision.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/tool.hpp"
#include "cache/vector.hpp"
#include "flight_recorder/event.hpp"
#include "guardrail/injection.hpp"
#include "http/message.hpp"
#include "models/unified.hpp"
#include "plugins/wasm.hpp"
#include "proxy/pipeline.hpp"
#include "router/scope.hpp"
#include "router/state.hpp"
#include "router/streaming.hpp"
#include "util/duration.hpp"

namespace zentu::router::handlers {

inline constexpr std::string_view kLocalVerifyModel = "zentu-local-verify";
inline constexpr std::string_view kLocalVerifyStream =
    "data: {\"id\":\"zentu-verify\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
    "{\"role\":\"assistant\",\"content\":\"zentu local verify ok\"}}]}\n\ndata: [DONE]\n\n";

// Either the response to send at once (a plugin blocked), or go on with an
// optional replacement body.
struct PluginContinue {
  std::optional<std::string> body;
};
using PluginOutcome = std::variant<http::Response, PluginContinue>;

PluginOutcome run_wasm_plugins(const plugins::wasm::PluginManager& manager, std::string_view path,
                               const http::Headers& headers, std::string_view body);

struct MiddlewareResult {
  models::unified::UnifiedRequest forward;  // redacted and compressed: goes upstream
  models::unified::UnifiedRequest key;      // redacted only: the cache key's view
  proxy::pipeline::RedactionMapHandle map;  // none when nothing was replaced
};

MiddlewareResult apply_unified_middleware(const AppState& state, models::unified::UnifiedRequest view,
                                          const scope::RequestScope& scope);

// Empty when nothing on the road needs a key (no cache, breaker or budget).
// The key covers the prompt state under the configured strategy and the
// request's settings (models::unified::settings_material).
std::string unified_cache_key(const AppState& state, const scope::RequestScope& scope,
                              const models::unified::UnifiedRequest& view, std::string_view provider);
// The same with the settings material of `view` already computed.
std::string unified_cache_key(const AppState& state, const scope::RequestScope& scope,
                              const models::unified::UnifiedRequest& view, std::string_view provider,
                              std::string_view settings);
// The semantic index namespace of a request: scope, model and provider
// joined by ":", and a digest of the settings when there are any, so that a
// similar question asked with other tools or settings never finds this
// answer.
std::string semantic_namespace(std::string_view scope_key, std::string_view model, std::string_view provider,
                               std::string_view settings);
// The key under which a streamed answer is looked up and stored; empty
// otherwise.
std::string store_cache_key(const AppState& state, const std::string& cache_key, bool stream);

std::uint64_t populate_tool_cache(const std::vector<models::unified::UnifiedMessage>& messages,
                                  cache::tool::ToolCache& tool_cache, std::string_view scope_key);

http::Task<std::optional<cache::vector::Embedding>> embed_off_thread(std::shared_ptr<const AppState> state,
                                                                    std::string text);

// Stores the canned answer (on the blocking pool) and replays it.
http::Task<http::Response> serve_local_verify_miss(std::shared_ptr<const AppState> state, std::string store_key,
                                                   std::string model, proxy::pipeline::RedactionMapHandle map,
                                                   std::optional<guardrail::injection::InjectionHit> injection,
                                                   std::string scope_key, Instant start);

// Records one model-path decision (prompt fingerprint, tool rounds, agent
// identity), emits its span and feeds it to chain correlation.
void record_llm_flight(const AppState& state, flight_recorder::FlightKind kind, std::string_view provider,
                       std::string_view model, std::string_view route, std::string_view cache_status,
                       const models::unified::UnifiedRequest* request, std::string_view session,
                       std::uint64_t estimated_tokens, util::Duration latency, std::uint32_t redaction_count,
                       std::string_view detail, bool enforced);

// The whole road of each model route.
http::Task<http::Response> handle_chat_completions(std::shared_ptr<const AppState> state, http::Request req);
http::Task<http::Response> handle_messages(std::shared_ptr<const AppState> state, http::Request req);

}  // namespace zentu::router::handlers
