// The model router: an easy prompt may go to the local model or the cheap
// model. It writes only the model; which upstream serves that model is the
// forwarder's choice. Then the working view: from here on the road sees the
// request through its unified view.

#include <algorithm>

#include "model_road/stages.hpp"
#include "optimizer/classifier.hpp"
#include "proxy/upstream.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

namespace {

namespace classifier = optimizer::classifier;

void apply_model_router(const proxy::Upstream& up, std::string& model, std::string_view prompt,
                        std::size_t message_count, bool has_tools) {
  switch (classifier::classify_complexity(prompt, message_count, has_tools)) {
    case classifier::ComplexityTier::Nano:
      if (up.local_upstream_url) {
        ZLOG_INFO(kTarget, "model router: Nano \xE2\x86\x92 local model", {"model", up.moe_default_model});
        model = up.moe_default_model;
      }
      break;
    case classifier::ComplexityTier::Micro:
      if (up.cheap_model) {
        ZLOG_INFO(kTarget, "model router: Micro \xE2\x86\x92 cheap model", {"model", *up.cheap_model});
        model = *up.cheap_model;
      }
      break;
    case classifier::ComplexityTier::Standard: break;
    case classifier::ComplexityTier::Complex:
      ZLOG_INFO(kTarget, "model router: Complex tier \xE2\x80\x94 keeping configured model", {"tier", "complex"},
                {"model", model});
      break;
  }
}

template <typename Messages>
bool carries_tool_calls(const Messages& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.tool_calls.has_value(); });
}

}  // namespace

Verdict route_chat_model(ModelCall& call) {
  auto& request = std::get<models::openai::ChatCompletionRequest>(call.wire);
  // The local verification model is answered here, never routed away.
  if (request.model != kLocalVerifyModel)
    apply_model_router(call.state->upstream(), request.model, call.prompt_text, request.messages.size(),
                       carries_tool_calls(request.messages));
  call.request_model = request.model;
  call.working = models::unified::from_openai(std::move(request));
  call.wire = std::monostate{};
  return proceed();
}

Verdict route_messages_model(ModelCall& call) {
  auto& request = std::get<models::anthropic::MessagesRequest>(call.wire);
  call.request_model = request.model;
  call.working = models::unified::from_anthropic(std::move(request));
  call.wire = std::monostate{};
  apply_model_router(call.state->upstream(), call.working.model, call.prompt_text, call.working.messages.size(),
                     carries_tool_calls(call.working.messages));
  return proceed();
}

}  // namespace zentu::model_road
