#pragma once
// Redaction of a whole chat-completions request. The handlers send both wire
// forms through it: an Anthropic request passes as its chat-form conversion,
// so its text, tool_use and tool_result blocks sit in `content`.

#include <memory>

#include "guardrail/redact.hpp"
#include "models/openai.hpp"

namespace zentu::guardrail::redactor {

struct RedactedRequest {
  models::openai::ChatCompletionRequest request;
  // Every pair used; empty when nothing matched. Shared with the response
  // stream that restores from it.
  std::shared_ptr<RedactionMap> map;
};

// Redacts, message by message in order, each message's `content` (see
// redact_content_parts) and then the arguments of its `tool_calls`. One map
// serves the whole request, so a secret seen twice gets one placeholder.
// Every other member is left as it is.
RedactedRequest redact_chat_request(models::openai::ChatCompletionRequest request);

}  // namespace zentu::guardrail::redactor
