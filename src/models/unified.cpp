#include "models/unified.hpp"

#include <utility>

namespace zentu::models::unified {

std::string content_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
    }
    return out;
  }
  return json::to_compact(content);
}

UnifiedRequest from_openai(openai::ChatCompletionRequest&& req) {
  UnifiedRequest u;
  u.model = std::move(req.model);
  u.stream = req.stream;
  u.messages.reserve(req.messages.size());
  for (auto& m : req.messages) {
    if (m.role == "system") {
      std::string t = content_text(m.content);
      if (u.system.empty()) {
        u.system = std::move(t);
      } else {
        u.system += "\n\n";
        u.system += t;
      }
      continue;
    }
    u.messages.push_back(UnifiedMessage{std::move(m.role), std::move(m.content), std::move(m.name),
                                        std::move(m.tool_calls), std::move(m.tool_call_id), std::move(m.extra)});
  }
  u.wire.form = WireForm::OpenAI;
  u.wire.extra = std::move(req.extra);
  return u;
}

UnifiedRequest from_anthropic(anthropic::MessagesRequest&& req) {
  UnifiedRequest u;
  u.model = std::move(req.model);
  u.stream = req.stream;
  u.max_tokens = req.max_tokens;
  u.system = req.system.is_null() ? std::string() : content_text(req.system);
  u.messages.reserve(req.messages.size());
  for (auto& t : req.messages) {
    UnifiedMessage m;
    m.role = std::move(t.role);
    m.content = std::move(t.content);
    m.extra = std::move(t.extra);
    u.messages.push_back(std::move(m));
  }
  u.wire.form = WireForm::Anthropic;
  u.wire.extra = std::move(req.extra);
  u.wire.original_system_text = u.system;
  u.wire.original_system = std::move(req.system);
  u.wire.thinking = std::move(req.thinking);
  return u;
}

openai::ChatCompletionRequest to_openai(UnifiedRequest&& view) {
  openai::ChatCompletionRequest req;
  req.model = std::move(view.model);
  req.stream = view.stream;
  req.messages.reserve(view.messages.size() + 1);
  if (!view.system.empty()) {
    openai::ChatMessage sys;
    sys.role = "system";
    sys.content = std::move(view.system);
    req.messages.push_back(std::move(sys));
  }
  for (auto& m : view.messages) {
    req.messages.push_back(openai::ChatMessage{std::move(m.role), std::move(m.content), std::move(m.name),
                                               std::move(m.tool_calls), std::move(m.tool_call_id),
                                               std::move(m.extra)});
  }
  if (view.wire.form == WireForm::OpenAI) req.extra = std::move(view.wire.extra);
  return req;
}

anthropic::MessagesRequest to_anthropic(UnifiedRequest&& view) {
  anthropic::MessagesRequest req;
  req.model = std::move(view.model);
  req.stream = view.stream;
  req.max_tokens = view.max_tokens.value_or(4096);
  req.messages.reserve(view.messages.size());
  for (auto& m : view.messages) {
    req.messages.push_back(anthropic::AnthropicTurn{std::move(m.role), std::move(m.content), std::move(m.extra)});
  }
  const bool anthropic_form = view.wire.form == WireForm::Anthropic;
  if (anthropic_form && view.wire.original_system && view.system == view.wire.original_system_text) {
    // Unchanged by redaction and compression: send it as the client did.
    req.system = std::move(*view.wire.original_system);
  } else if (!view.system.empty()) {
    req.system = std::move(view.system);
  }
  if (anthropic_form) {
    req.thinking = std::move(view.wire.thinking);
    req.extra = std::move(view.wire.extra);
  }
  return req;
}

void write_message(const UnifiedMessage& m, std::string& out) {
  json::ObjectWriter obj(out);
  obj.member("role", std::string_view(m.role));
  obj.member("content", m.content);
  if (m.name) obj.member("name", std::string_view(*m.name));
  if (m.tool_calls) obj.member("tool_calls", *m.tool_calls);
  if (m.tool_call_id) obj.member("tool_call_id", std::string_view(*m.tool_call_id));
  obj.close();
}

void write_messages(json::ObjectWriter& obj, std::string_view name, const std::vector<UnifiedMessage>& messages) {
  std::string& out = obj.key(name);
  out.push_back('[');
  bool first = true;
  for (const auto& m : messages) {
    if (!first) out.push_back(',');
    first = false;
    write_message(m, out);
  }
  out.push_back(']');
}

}  // namespace zentu::models::unified
