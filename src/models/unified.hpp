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
  // with the message back into its wire form, and the message-list JSON
  // (so the cache key) holds them after the modelled members.
  json::Members extra;

  friend bool operator==(const UnifiedMessage&, const UnifiedMessage&) = default;
};

// The system prompt, kept in the pieces the client sent: the blocks of an
// Anthropic `system` array (each block whole, so members such as
// cache_control survive), or one text. The stages edit each piece's text in
// place and read the joined text.
struct SystemPrompt {
  struct Piece {
    // A JSON string (a text of its own), or a block as the client sent it.
    json::Value value;
    // A text joined to the text before it by "\n\n" (a merged system
    // message); otherwise pieces run together, as blocks of one `system`.
    bool paragraph = false;

    friend bool operator==(const Piece&, const Piece&) = default;
  };

  std::vector<Piece> pieces;
  bool blocks = false;  // the client sent an array of blocks

  SystemPrompt() = default;
  // One text piece (the empty text gives no piece).
  explicit SystemPrompt(std::string text);

  // The text the stages read: text pieces as they are and the `text` of
  // blocks typed "text", run together, with "\n\n" before a paragraph piece
  // when text comes before it.
  std::string text() const;
  bool empty() const;

  // Calls `fn(text, in_block)` on every text the stages may edit: each text
  // piece, and the `text` member of each block typed "text".
  template <typename F>
  void for_each_text(F&& fn) {
    for (Piece& p : pieces) {
      if (p.value.is_string()) {
        fn(p.value.get_ref<std::string&>(), false);
      } else if (std::string* t = block_text(p.value)) {
        fn(*t, true);
      }
    }
  }

  // Adds a text after the others, joined by "\n\n": how a system message
  // merges into the system prompt. With a prompt-cache marker, a non-empty
  // text becomes a text block that carries it.
  void append_paragraph(std::string text, const json::Value* cache_control = nullptr);

  // The `text` string of a block typed "text"; null for anything else.
  static std::string* block_text(json::Value& block);
  static const std::string* block_text(const json::Value& block);

  friend bool operator==(const SystemPrompt&, const SystemPrompt&) = default;
};

// What the view keeps of its wire request without modelling it, so that the
// outbound request of the same form carries it again.
struct WireCarry {
  std::optional<WireForm> form;  // the form the view was built from
  json::Members extra;           // request-level members of that form
  // Anthropic only: the thinking settings as sent.
  std::optional<anthropic::ThinkingConfig> thinking;
  // OpenAI only: max_completion_tokens as sent. The conversion back does not
  // write it; the handler does, after the reasoning policy.
  std::optional<std::uint64_t> max_completion_tokens;

  friend bool operator==(const WireCarry&, const WireCarry&) = default;
};

struct UnifiedRequest {
  std::string model;
  SystemPrompt system;  // no text: no system prompt
  std::vector<UnifiedMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
  WireCarry wire;

  friend bool operator==(const UnifiedRequest&, const UnifiedRequest&) = default;
};

// System-role messages are merged into one system text ("\n\n" between
// texts); the others are kept whole, in order. max_completion_tokens is not
// part of the view (it is carried, see WireCarry).
UnifiedRequest from_openai(openai::ChatCompletionRequest&& req);
// `system` keeps its blocks (an array) or its text (a string; another value
// gives its compact JSON text; null gives none); turns keep role and
// content; max_tokens is kept, 0 included.
UnifiedRequest from_anthropic(anthropic::MessagesRequest&& req);

// Moves every message whose role is exactly "system" into the system prompt,
// each as a text of its own after the others: what a trip through the chat
// form does to a view. A message whose last content block has a
// cache_control keeps it on its text.
void merge_system_messages(UnifiedRequest& view);

// A non-empty system text becomes the leading system message; the request's
// extra members return when the view came from the chat form.
openai::ChatCompletionRequest to_openai(UnifiedRequest&& view);
// Turns keep role, content and their extra members; max_tokens defaults to
// 4096; `system` is written as it came (blocks stay blocks, a text stays a
// text, no text is null), with merged texts as text blocks after the
// client's; the thinking settings come back.
anthropic::MessagesRequest to_anthropic(UnifiedRequest&& view);

// The text of a message's content: a string as is; for an array, the `text`
// of every object part typed exactly "text", run together; anything else as
// its compact JSON.
std::string content_text(const json::Value& content);

// Writes one message as role, content, then name, tool_calls and
// tool_call_id when present, then its extra members in name order.
void write_message(const UnifiedMessage& m, std::string& out);

// Writes the member `name` with the list of messages into `obj`.
void write_messages(json::ObjectWriter& obj, std::string_view name, const std::vector<UnifiedMessage>& messages);

}  // namespace zentu::models::unified
