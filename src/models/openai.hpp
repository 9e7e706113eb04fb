#pragma once
// The OpenAI chat-completions request as the proxy holds it. The handler reads
// every body into this model and writes the upstream body from it again.
//
// Members the model does not name are kept in `extra` (sorted by name) and
// written after the named ones, so tools, tool_choice, temperature and the
// like reach the upstream. Since they reach it, they are redacted and they
// count in the cache key; they take no part in prompt states or
// classification.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::models::openai {

struct ChatMessage {
  std::string role;
  json::Value content;  // any JSON value; null when given as null
  std::optional<std::string> name;
  std::optional<json::Value> tool_calls;
  std::optional<std::string> tool_call_id;
  json::Members extra;  // members not named above, in key order

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The system text and the last user text of a request.
struct PromptState {
  std::string system;
  std::string user;
  friend bool operator==(const PromptState&, const PromptState&) = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  std::optional<std::uint64_t> max_completion_tokens;
  json::Members extra;  // request members not named above, in key order

  // Reading from a parsed body: no position in the error text. The rvalue
  // form moves message contents out of the value instead of copying them.
  static util::Result<ChatCompletionRequest, json::ReadError> from_value(const json::Value& v);
  static util::Result<ChatCompletionRequest, json::ReadError> from_value(json::Value&& v);
  // Reading from UTF-8 text: duplicate members are refused and the error text
  // ends with " at line L column C".
  static util::Result<ChatCompletionRequest, json::ReadError> from_text(std::string_view text);

  // Compact JSON: model, messages, stream, max_completion_tokens when
  // present, then the extra members.
  void write(std::string& out) const;
  std::string to_json() const;

  // System text and last user text, each from the last message of its role.
  PromptState extract_prompt_state() const;

  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

// Writes one message: role, content, then name, tool_calls and tool_call_id
// when present, then the extra members.
void write_message(const ChatMessage& m, std::string& out);

// The plain text of a message's content: a string as is; an array as the
// texts of its parts joined by "\n"; anything else as its compact JSON.
std::string content_text(const json::Value& content);

// The text of one content part, if it has one.
std::optional<std::string> part_text(const json::Value& part);

}  // namespace zentu::models::openai
