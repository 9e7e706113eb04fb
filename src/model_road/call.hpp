#pragma once
// One model request on its way through the road: the context every stage
// reads and fills (ModelCall), what a stage decides (Verdict), and the
// stage itself. A stage either lets the request go on or answers it; the
// road is the list of stages in order (model_road/road.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "flight_recorder/event.hpp"
#include "governance/governance.hpp"
#include "guardrail/injection.hpp"
#include "http/message.hpp"
#include "model_road/scope.hpp"
#include "model_road/state.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "models/unified.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/streaming.hpp"
#include "util/duration.hpp"

namespace zentu::model_road {

using models::unified::UnifiedRequest;
using models::unified::WireForm;
using proxy::pipeline::RedactionMapHandle;
using proxy::streaming::Instant;

// The labels of one model route, passed to the metrics, the flight recorder,
// the governance gates and the upstream.
struct Route {
  std::string_view provider;  // "openai" or "anthropic"
  std::string_view path;
  WireForm form = WireForm::OpenAI;

  constexpr bool openai() const { return form == WireForm::OpenAI; }
};

inline constexpr Route kChatRoute{"openai", "/v1/chat/completions", WireForm::OpenAI};
inline constexpr Route kMessagesRoute{"anthropic", "/v1/messages", WireForm::Anthropic};

struct ModelCall {
  ModelCall(std::shared_ptr<const RoadState> state, const Route& route, http::Request request);

  std::shared_ptr<const RoadState> state;
  Route route;
  http::Request request;  // as received
  Instant start{};        // every latency of the road counts from it

  // The request in its wire form, parsed or replaced by a plugin, until the
  // working view is built from it.
  std::variant<std::monostate, models::openai::ChatCompletionRequest, models::anthropic::MessagesRequest> wire;
  // The model the client asked for (or a plugin set); the router does not
  // change it on the Anthropic road.
  std::string request_model;

  scope::RequestScope scope;
  std::string scope_key;    // tenant ":" session
  std::string prompt_text;  // the last user text, as the client wrote it

  UnifiedRequest working;                                     // the request after routing
  std::optional<guardrail::injection::InjectionHit> finding;  // shown in x-zentu-injection-warning
  std::uint64_t token_estimate = 0;

  UnifiedRequest forward;   // redacted and compressed: what goes upstream
  UnifiedRequest key_view;  // redacted only: what the cache key covers
  RedactionMapHandle map;   // none when nothing was redacted
  std::uint64_t redactions = 0;

  std::string settings;   // the forwarded settings, part of the keys
  std::string cache_key;  // empty when nothing on the road needs one
  std::string store_key;  // the cache key when the answer is looked up and stored

  // What goes upstream, once the reasoning policy has let it.
  struct Outbound {
    std::string body;
    std::string model;
    bool stream = false;
  } outbound;

  util::Duration elapsed() const;
  governance::GateCall gate_call() const;

  // Records one decision of the road in the flight recorder.
  void flight(flight_recorder::FlightKind kind, std::string_view model, std::string_view cache_status,
              const UnifiedRequest* view, std::uint64_t tokens, std::uint64_t redaction_count, std::string_view detail,
              bool enforced) const;

  // x-zentu-mode, the tokens used and left, the injection warning and the
  // redaction count.
  void add_answer_headers(http::Response& response, std::uint64_t tokens_used) const;
};

// What a stage decides: go on with the next stage, or end the road with
// this answer.
struct Verdict {
  std::optional<http::Response> response;
};

inline Verdict proceed() { return {}; }
inline Verdict answer(http::Response response) { return {std::move(response)}; }

// A stage decides in place, or waits (for the blocking pool or the network)
// without holding up the worker.
struct Stage {
  using Run = Verdict (*)(ModelCall&);
  using Wait = http::Task<Verdict> (*)(ModelCall&);

  constexpr Stage(Run r) : run(r) {}
  constexpr Stage(Wait w) : wait(w) {}

  Run run = nullptr;
  Wait wait = nullptr;
};

}  // namespace zentu::model_road
