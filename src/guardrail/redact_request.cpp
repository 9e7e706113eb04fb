/*
 * Walks a request in a fixed order and hands its texts to in-place redactors that all record into
 * one map made per call.
 */
#include "guardrail/redact_request.hpp"

#include <utility>

namespace zentu::guardrail::redactor {

namespace {

void redact_members(json::Members& members, RedactionMap& map) {
  for (auto& [name, value] : members) redact_forwarded_in_place(value, map);
}

// Accepts any message type with `content`, `extra` and a `tool_calls` that tests false when
// absent.
template <typename Message>
void redact_message(Message& message, RedactionMap& map) {
  redact_content_in_place(message.content, map);
  if (message.tool_calls) redact_tool_calls_in_place(*message.tool_calls, map);
  redact_members(message.extra, map);
}

}  // namespace

// Taken by value: a caller that passes a copy keeps its own request unredacted.
RedactedRequest redact_chat_request(models::openai::ChatCompletionRequest request) {
  auto map = std::make_shared<RedactionMap>();
  for (auto& message : request.messages) redact_message(message, *map);
  redact_members(request.extra, *map);
  return {std::move(request), std::move(map)};
}

// Edits the caller's object, so keep the returned map to restore the replaced texts.
std::shared_ptr<RedactionMap> redact_unified_request(models::unified::UnifiedRequest& view) {
  auto map = std::make_shared<RedactionMap>();
  for (auto& piece : view.system.pieces) redact_forwarded_in_place(piece.value, *map);
  for (auto& message : view.messages) redact_message(message, *map);
  redact_members(view.wire.extra, *map);
  if (view.wire.thinking) redact_members(view.wire.thinking->extra, *map);
  return map;
}

}  // namespace zentu::guardrail::redactor
