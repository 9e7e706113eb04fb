/*
 * Reorders a chat request so that stable content leads: system messages, then large static
 * context, then the dialogue, with a closing user message kept last. Each index is put in exactly
 * one group, and the messages are then moved group by group into a new list, so none is lost or
 * moved twice. For example file context, system, assistant, question becomes system, file context,
 * assistant, question.
 */
#include "optimizer/cache_matrix.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/unicode.hpp"

namespace zentu::optimizer {

namespace {

bool is_static(const std::string& text) {
  if (text.find("<file") != std::string::npos && text.find("</file>") != std::string::npos) return true;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!util::unicode::is_white_space(util::unicode::decode_next(text, next))) break;
    i = next;
  }
  // The fence may follow leading white space, but the size counts the whole text in bytes: 500 is
  // not static, 501 is.
  return text.compare(i, 3, "```") == 0 && text.size() > 500;
}

// Part of a tool exchange: moving it could separate a call from its result.
bool pinned_to_dialogue(const models::openai::ChatMessage& m) {
  if (m.role == "tool") return true;
  if (m.role == "assistant" && m.tool_calls) {
    const json::Value& tc = *m.tool_calls;
    return !(tc.is_null() || (tc.is_array() && tc.empty()));
  }
  return false;
}

}  // namespace

std::string value_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  return json::to_compact(content);
}

void enforce_cache_matrix(models::openai::ChatCompletionRequest& req) {
  auto& msgs = req.messages;
  if (msgs.size() < 2) return;
  std::vector<std::size_t> system, dialogue;
  std::vector<std::pair<std::string, std::size_t>> statics;
  std::optional<std::size_t> final_question;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    // Tested first, so a final user message stays last even when its text would count as static.
    if (i + 1 == msgs.size() && m.role == "user") {
      final_question = i;
    } else if (m.role == "system") {
      system.push_back(i);
    } else if (!pinned_to_dialogue(m)) {
      std::string text = value_text(m.content);
      if (is_static(text)) statics.emplace_back(std::move(text), i);
      else dialogue.push_back(i);
    } else {
      dialogue.push_back(i);
    }
  }
  // Sorting by text makes the order independent of arrival; equal texts keep their relative order.
  std::stable_sort(statics.begin(), statics.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<models::openai::ChatMessage> out;
  out.reserve(msgs.size());
  for (auto i : system) out.push_back(std::move(msgs[i]));
  for (auto& s : statics) out.push_back(std::move(msgs[s.second]));
  for (auto i : dialogue) out.push_back(std::move(msgs[i]));
  if (final_question) out.push_back(std::move(msgs[*final_question]));
  msgs = std::move(out);
}

}  // namespace zentu::optimizer
