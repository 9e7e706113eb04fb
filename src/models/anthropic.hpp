#pragma once
// The Anthropic messages request as the proxy holds it. The handler reads
// every body into this model and writes the upstream body from it again.
//
// Members the model does not name (tools, tool_choice, stop_sequences,
// metadata, temperature, ...) are kept in `extra`, sorted by name, and written
// after the named ones. Since they reach the upstream, they are redacted and
// (metadata aside) they count in the cache key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/openai.hpp"
#include "util/result.hpp"

namespace zentu::models::anthropic {

struct AnthropicTurn {
  std::string role;
  json::Value content;  // any JSON value; null when given as null
  json::Members extra;

  friend bool operator==(const AnthropicTurn&, const AnthropicTurn&) = default;
};

// Thinking settings. Current clients also send {"type":"adaptive"} without a
// budget, so budget_tokens is optional (absent stays absent); other members
// such as "display" are kept in `extra`.
struct ThinkingConfig {
  std::string type;
  std::optional<std::uint64_t> budget_tokens;  // null is refused
  json::Members extra;

  friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
};

using PromptState = openai::PromptState;

struct MessagesRequest {
  std::string model;
  json::Value system;  // any JSON value; null when absent
  std::vector<AnthropicTurn> messages;
  bool stream = false;
  std::uint32_t max_tokens = 0;
  std::optional<ThinkingConfig> thinking;
  json::Members extra;

  static util::Result<MessagesRequest, json::ReadError> from_value(const json::Value& v);
  static util::Result<MessagesRequest, json::ReadError> from_value(json::Value&& v);
  static util::Result<MessagesRequest, json::ReadError> from_text(std::string_view text);

  // Compact JSON: model, system, messages, stream, max_tokens, thinking when
  // present, then the extra members.
  void write(std::string& out) const;
  std::string to_json() const;

  // System text (openai::content_text of `system`) and the content text of
  // the last turn whose role is "user".
  PromptState extract_prompt_state() const;

  friend bool operator==(const MessagesRequest&, const MessagesRequest&) = default;
};

}  // namespace zentu::models::anthropic
