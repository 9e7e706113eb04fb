#pragma once
// The stages of the model road, each in a file of its own, in the order the
// roads run them (model_road/road.cpp), and the pieces of them that are
// useful on their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/entry.hpp"
#include "cache/store.hpp"
#include "http/message.hpp"
#include "model_road/call.hpp"
#include "util/result.hpp"

namespace zentu::plugins::wasm {
class PluginManager;
}
namespace zentu::cache::tool {
class ToolCache;
}

namespace zentu::model_road {

// The bridge token, when one is configured (admit.cpp).
Verdict check_bridge_token(ModelCall& call);

// The body in the route's wire form (parse.cpp).
Verdict parse_body(ModelCall& call);

// The chat form's messages reordered for stable prompt prefixes
// (cache_matrix.cpp).
Verdict reorder_chat_messages(ModelCall& call);

// The request plugins on the blocking pool, which may refuse the request or
// replace its body, and the body-size metric (plugins.cpp).
http::Task<Verdict> run_plugins(ModelCall& call);

// Tenant and session, and the prompt text the router and the semantic cache
// read (attribute.cpp).
Verdict attribute(ModelCall& call);

// The prompt tier may send the request to the local or the cheap model; the
// working view is built (model_router.cpp). The chat road routes its wire
// request, the messages road the view.
Verdict route_chat_model(ModelCall& call);
Verdict route_messages_model(ModelCall& call);

// The tool results the request carries go to the tool-result cache
// (tool_results.cpp).
Verdict record_tool_results(ModelCall& call);

// Prompt injection (injection.cpp).
Verdict scan_injection(ModelCall& call);

// Kill switch, rate limit, tool storm (early_gate.cpp).
Verdict check_early_gate(ModelCall& call);

// Identical tool calls repeated up to the threshold (tool_loop.cpp).
Verdict detect_tool_loop(ModelCall& call);

// The token estimate, then redaction and compression of the working view
// into the key view and the forward view (redaction.cpp).
Verdict redact_and_compress(ModelCall& call);

// The cache key and the store key (cache_keys.cpp).
Verdict compute_cache_keys(ModelCall& call);

// The exact response cache; a hit is replayed (exact_cache.cpp).
http::Task<Verdict> look_up_exact(ModelCall& call);

// The local verification model answers an exact miss (local_verify.cpp).
http::Task<Verdict> serve_local_verify(ModelCall& call);

// The semantic cache, after an exact miss (semantic_cache.cpp).
http::Task<Verdict> look_up_semantic(ModelCall& call);

// Counts and records the miss (cache_miss.cpp).
Verdict count_cache_miss(ModelCall& call);

// The session token budget (session_budget.cpp).
Verdict check_session_budget(ModelCall& call);

// Repeated identical prompt states (circuit_breaker.cpp).
Verdict trip_breaker(ModelCall& call);

// The outbound request of the route's wire form under the reasoning policy
// (outbound.cpp).
Verdict build_chat_outbound(ModelCall& call);
Verdict build_messages_outbound(ModelCall& call);

// The last step of every road: the upstream's answer, with the session's
// budget and the x-zentu- headers (upstream.cpp).
http::Task<http::Response> answer_from_upstream(ModelCall& call);

// ---- pieces of the stages ----------------------------------------------

// The log target of every event of the road.
inline constexpr std::string_view kTarget = "zentu_proxy::router::handlers";

// Reads `body` in the route's wire form into `call.wire`. The reader's error
// text when it is not such a request, and `call.wire` is left as it was.
std::optional<std::string> read_wire_request(ModelCall& call, std::string_view body);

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

// Runs the loaded plugins over the plugin view of a request (the route
// path, the headers with visible values, the body). Blocks: run it on the
// blocking pool.
PluginOutcome run_wasm_plugins(const plugins::wasm::PluginManager& manager, std::string_view path,
                               const http::Headers& headers, std::string_view body);

// Hands the tool results the messages carry (with the calls they answer) to
// the tool cache; a result of a writing tool invalidates what was cached
// for its path instead. The number of results handed over.
std::uint64_t populate_tool_cache(const std::vector<models::unified::UnifiedMessage>& messages,
                                  cache::tool::ToolCache& tool_cache, std::string_view scope_key);

// The token estimate of a view: its system text and every message's text.
std::uint64_t estimate_tokens(const UnifiedRequest& view);

// The semantic index namespace of a request: scope, model and provider
// joined by ":", and a digest of the settings when there are any, so that a
// similar question asked with other tools or settings never finds this
// answer.
std::string semantic_namespace(std::string_view scope_key, std::string_view model, std::string_view provider,
                               std::string_view settings);

// The answer of an enforced tool loop to a streaming client, in the route's
// wire form.
std::string loop_break_stream(const Route& route, std::string_view function, std::uint32_t count);

// A read of the response cache. The file store is read in place (a read of
// mapped memory); a Redis round trip runs on the blocking pool, so the
// worker keeps serving its other connections however long Redis takes.
http::Task<util::Result<std::optional<cache::entry::Entry>, cache::store::StoreError>> read_cache(
    const RoadState& state, std::string key);

// The embedding of a prompt, computed on the blocking pool; none when the
// semantic cache is off or the embedding failed.
http::Task<std::optional<std::vector<float>>> embed_off_thread(const RoadState& state, std::string text);

// A replayed cache entry, counted in the metrics when the replay ends.
http::Response replay_response(const ModelCall& call, std::string raw_sse, std::string_view cache_status,
                               std::string_view cache_header);

}  // namespace zentu::model_road
