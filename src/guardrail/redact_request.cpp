#include "guardrail/redact_request.hpp"

#include <utility>

namespace zentu::guardrail::redactor {

RedactedRequest redact_chat_request(models::openai::ChatCompletionRequest request) {
  auto map = std::make_shared<RedactionMap>();
  for (auto& message : request.messages) {
    redact_content_in_place(message.content, *map);
    if (message.tool_calls) redact_tool_calls_in_place(*message.tool_calls, *map);
  }
  return {std::move(request), std::move(map)};
}

}  // namespace zentu::guardrail::redactor
