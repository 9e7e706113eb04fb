#pragma once
// One view of a request, whichever wire form it came in. The guardrail,
// compression and cache stages work on it; the handlers build it from the
// parsed request and turn it back into the same wire form before forwarding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"

namespace zentu::models::unified {

enum class WireForm { OpenAI, Anthropic };

struct UnifiedMessage {
  std::string role;
  json::Value content;
  std::optional<std::string> name;
  std::optional<json::Value> tool_calls;
  std::optional<std::string> tool_call_id;
  // Members of the wire message that the view does not model. They travel
  // with the message back into its wire form and are never part of the
  // message-list JSON (so never of a cache key).
  json::Members extra;

  friend bool operator==(const UnifiedMessage&, const UnifiedMessage&) = default;
};

// What the view keeps of its wire request without modelling it, so that the
// outbound request of the same form carries it again. The stages never read
// it. A trip through the other wire form (as redaction makes through the chat
// form) does not keep it: carry it over, as the token limit is carried.
struct WireCarry {
  std::optional<WireForm> form;  // the form the view was built from
  json::Members extra;           // request-level members of that form
  // Anthropic only: `system` as sent, and the text taken from it. Written back
  // as sent while the view's system text still equals that text, which keeps
  // block-level settings such as cache_control.
  std::optional<json::Value> original_system;
  std::string original_system_text;
  // Anthropic only: the thinking settings as sent.
  std::optional<anthropic::ThinkingConfig> thinking;

  friend bool operator==(const WireCarry&, const WireCarry&) = default;
};

struct UnifiedRequest {
  std::string model;
  std::string system;  // empty: no system prompt
  std::vector<UnifiedMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
  WireCarry wire;

  friend bool operator==(const UnifiedRequest&, const UnifiedRequest&) = default;
};

// System-role messages are merged into `system` ("\n\n" between texts); the
// others are kept whole, in order. max_completion_tokens is not carried over.
UnifiedRequest from_openai(openai::ChatCompletionRequest&& req);
// `system` becomes its content text (null gives ""); turns keep role and
// content; max_tokens is kept, 0 included.
UnifiedRequest from_anthropic(anthropic::MessagesRequest&& req);

// A non-empty system text becomes the leading system message; the request's
// extra members return when the view came from the chat form.
openai::ChatCompletionRequest to_openai(UnifiedRequest&& view);
// Turns keep role, content and their extra members; max_tokens defaults to
// 4096; the original system value and thinking settings come back as
// described at WireCarry.
anthropic::MessagesRequest to_anthropic(UnifiedRequest&& view);

// The text of a message's content: a string as is; for an array, the `text`
// of every object part typed exactly "text", run together; anything else as
// its compact JSON.
std::string content_text(const json::Value& content);

// Writes one message as role, content, then name, tool_calls and
// tool_call_id when present (extra members are not written).
void write_message(const UnifiedMessage& m, std::string& out);

// Writes the member `name` with the list of messages into `obj`.
void write_messages(json::ObjectWriter& obj, std::string_view name,
                    const std::vector<UnifiedMessage>& messages);

}  // namespace zentu::models::unified
