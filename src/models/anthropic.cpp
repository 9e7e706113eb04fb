/*
 * Maps the Anthropic request types to their JSON members and offers reading and writing on top of
 * that mapping. Each RecordSpec ties wire names to struct fields and names the `extra` field for
 * the rest; the shared record functions do the actual work from these tables. Reading and writing
 * use the same spec, so a member added to a struct must also be added to its table to be handled
 * as a named one.
 */
#include "models/anthropic.hpp"

#include <tuple>

#include "json/record.hpp"

namespace zentu::json {

template <>
struct RecordSpec<models::anthropic::AnthropicTurn> {
  using T = models::anthropic::AnthropicTurn;
  static constexpr std::string_view name = "AnthropicTurn";
  static constexpr auto fields = std::tuple{
      field("role", &T::role, kRequired),
      field("content", &T::content, kRequired),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordSpec<models::anthropic::ThinkingConfig> {
  using T = models::anthropic::ThinkingConfig;
  static constexpr std::string_view name = "ThinkingConfig";
  static constexpr auto fields = std::tuple{
      field("type", &T::type, kRequired),
      field("budget_tokens", &T::budget_tokens, kNullRefused),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordSpec<models::anthropic::MessagesRequest> {
  using R = models::anthropic::MessagesRequest;
  static constexpr std::string_view name = "MessagesRequest";
  static constexpr auto fields = std::tuple{
      field("model", &R::model, kRequired),       field("system", &R::system),
      field("messages", &R::messages, kRequired), field("stream", &R::stream),
      field("max_tokens", &R::max_tokens),        field("thinking", &R::thinking),
  };
  static constexpr auto extra = &R::extra;
};

}  // namespace zentu::json

namespace zentu::models::anthropic {

util::Result<MessagesRequest, json::ReadError> MessagesRequest::from_value(const json::Value& v) {
  return json::read_value<MessagesRequest>(v);
}

util::Result<MessagesRequest, json::ReadError> MessagesRequest::from_value(json::Value&& v) {
  return json::read_value<MessagesRequest>(std::move(v));
}

util::Result<MessagesRequest, json::ReadError> MessagesRequest::from_text(std::string_view text) {
  return json::read_text<MessagesRequest>(text);
}

void MessagesRequest::write(std::string& out) const { json::write_record(*this, out); }

std::string MessagesRequest::to_json() const {
  std::string out;
  out.reserve(256);
  write(out);
  return out;
}

// Each user turn overwrites the one before, so the last one wins. Its text comes from the chat
// form's content_text, which also accepts a part's string `content`: a final user turn holding
// only {"type":"tool_result","content":"ok"} gives the user text "ok".
PromptState MessagesRequest::extract_prompt_state() const {
  PromptState st;
  st.system = openai::content_text(system);
  for (const auto& t : messages) {
    if (t.role == "user") st.user = openai::content_text(t.content);
  }
  return st;
}

}  // namespace zentu::models::anthropic
