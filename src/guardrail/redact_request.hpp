#pragma once
// Redaction of a whole model request before it is forwarded: every text that
// reaches the upstream, in the system prompt, the messages and the members
// forwarded as they are.

#include <memory>

#include "guardrail/redact.hpp"
#include "models/openai.hpp"
#include "models/unified.hpp"

namespace zentu::guardrail::redactor {

struct RedactedRequest {
  models::openai::ChatCompletionRequest request;
  // Every pair used; empty when nothing matched. Shared with the response
  // stream that restores from it.
  std::shared_ptr<RedactionMap> map;
};

// Redacts, message by message in order, each message's `content` (see
// redact_content_parts), the arguments of its `tool_calls` and its extra
// members, then the request's extra members (redact_forwarded_in_place). One
// map serves the whole request, so a secret seen twice gets one
// placeholder. Names, ids, the model and the named settings are left as
// they are.
RedactedRequest redact_chat_request(models::openai::ChatCompletionRequest request);

// The same over a unified view, in place and in the same order: the system
// prompt first (each of its pieces, blocks kept whole), then the messages,
// then the request's extra members and the extra thinking settings. Returns
// the map, empty when nothing matched.
std::shared_ptr<RedactionMap> redact_unified_request(models::unified::UnifiedRequest& view);

}  // namespace zentu::guardrail::redactor
