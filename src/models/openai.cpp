/*
 * Maps the chat-completions types to their JSON members and extracts plain text from message
 * content. The RecordSpec tables drive both reading and writing through the shared record
 * functions. Prompt states are built by content_text, which asks part_text for each array element;
 * the Anthropic model uses the same text rules for its own prompt state.
 */
#include "models/openai.hpp"

#include <tuple>

#include "json/record.hpp"

namespace zentu::json {

template <>
struct RecordSpec<models::openai::ChatMessage> {
  using M = models::openai::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = std::tuple{
      field("role", &M::role, kRequired),  field("content", &M::content, kRequired), field("name", &M::name),
      field("tool_calls", &M::tool_calls), field("tool_call_id", &M::tool_call_id),
  };
  static constexpr auto extra = &M::extra;
};

template <>
struct RecordSpec<models::openai::ChatCompletionRequest> {
  using R = models::openai::ChatCompletionRequest;
  static constexpr std::string_view name = "ChatCompletionRequest";
  static constexpr auto fields = std::tuple{
      field("model", &R::model, kRequired),
      field("messages", &R::messages, kRequired),
      field("stream", &R::stream),
      field("max_completion_tokens", &R::max_completion_tokens),
  };
  static constexpr auto extra = &R::extra;
};

}  // namespace zentu::json

namespace zentu::models::openai {

util::Result<ChatCompletionRequest, json::ReadError> ChatCompletionRequest::from_value(const json::Value& v) {
  return json::read_value<ChatCompletionRequest>(v);
}

util::Result<ChatCompletionRequest, json::ReadError> ChatCompletionRequest::from_value(json::Value&& v) {
  return json::read_value<ChatCompletionRequest>(std::move(v));
}

util::Result<ChatCompletionRequest, json::ReadError> ChatCompletionRequest::from_text(std::string_view text) {
  return json::read_text<ChatCompletionRequest>(text);
}

void ChatCompletionRequest::write(std::string& out) const { json::write_record(*this, out); }

std::string ChatCompletionRequest::to_json() const {
  std::string out;
  out.reserve(256);
  write(out);
  return out;
}

void write_message(const ChatMessage& m, std::string& out) { json::write_record(m, out); }

PromptState ChatCompletionRequest::extract_prompt_state() const {
  PromptState st;
  for (const auto& m : messages) {
    // Later messages overwrite earlier ones: with system messages "A" then "B" the state holds "B"
    // alone, whereas the unified view joins them as "A\n\nB".
    if (m.role == "user") st.user = content_text(m.content);
    else if (m.role == "system") st.system = content_text(m.content);
  }
  return st;
}

// Tries `text` first and a string `content` second. A bare string is its own text, and nullopt
// means the part contributes nothing, which differs from contributing an empty text.
std::optional<std::string> part_text(const json::Value& part) {
  if (part.is_string()) return part.get<std::string>();
  if (!part.is_object()) return std::nullopt;
  std::string_view type;
  auto t = part.find("type");
  if (t != part.end() && t->is_string()) type = t->get_ref<const std::string&>();
  // A `type` that is absent or not a string leaves `type` empty, and the part is then read as
  // text.
  if (type.empty() || type == "text" || type == "input_text" || type == "output_text") {
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) return text->get<std::string>();
  }
  // Reached by parts of other types and by text parts without a string `text`. Thus
  // {"type":"tool_result","content":"ok"} gives "ok", while an array in `content` gives nothing.
  auto content = part.find("content");
  if (content != part.end() && content->is_string()) return content->get<std::string>();
  return std::nullopt;
}

std::string content_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : content) {
      auto t = part_text(part);
      if (!t) continue;
      // The flag tracks whether a part was seen, not whether `out` has text, so an empty first
      // text still gets its separator: ["", "b"] gives "\nb". Parts without text add no separator.
      if (!first) out.push_back('\n');
      first = false;
      out += *t;
    }
    return out;
  }
  return json::to_compact(content);
}

}  // namespace zentu::models::openai
