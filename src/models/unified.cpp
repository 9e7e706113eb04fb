/*
 * Converts both wire forms into one request view and back, and handles the system prompt that the
 * two forms place differently. A request enters through from_openai or from_anthropic, which move
 * its contents and record its form in `wire`; to_openai or to_anthropic later consumes the view
 * and restores the carried members only if the form matches. In between, merge_system_messages can
 * pull system-role messages out of the list into the prompt pieces. The writers at the end
 * serialize the message list in a fixed member order.
 */
#include "models/unified.hpp"

#include <utility>

namespace zentu::models::unified {

// ---- system prompt ------------------------------------------------------------

SystemPrompt::SystemPrompt(std::string text) {
  if (!text.empty()) pieces.push_back(Piece{json::Value(std::move(text)), false});
}

std::string* SystemPrompt::block_text(json::Value& block) {
  // Casting const away is valid because the block was passed in as non-const; the const overload
  // holds the one copy of the type checks.
  return const_cast<std::string*>(block_text(std::as_const(block)));
}

const std::string* SystemPrompt::block_text(const json::Value& block) {
  if (!block.is_object()) return nullptr;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return nullptr;
  auto text = block.find("text");
  if (text == block.end() || !text->is_string()) return nullptr;
  return &text->get_ref<const std::string&>();
}

std::string SystemPrompt::text() const {
  // Shortcut for the common single text. It may ignore `paragraph`, since no text comes before the
  // first piece.
  if (pieces.size() == 1 && pieces.front().value.is_string()) return pieces.front().value.get<std::string>();
  std::string out;
  for (const Piece& p : pieces) {
    const std::string* t = p.value.is_string() ? &p.value.get_ref<const std::string&>() : block_text(p.value);
    // The break depends on the text gathered so far: "A" and a paragraph "B" give "A\n\nB", but
    // "B" alone gets no leading break. A block without text adds nothing here yet still goes
    // upstream as a block.
    if (p.paragraph && !out.empty()) out += "\n\n";
    if (t) out += *t;
  }
  return out;
}

// Judges by text, not by the number of pieces: a prompt made only of blocks that are not text
// counts as empty.
bool SystemPrompt::empty() const {
  for (const Piece& p : pieces) {
    const std::string* t = p.value.is_string() ? &p.value.get_ref<const std::string&>() : block_text(p.value);
    if (t && !t->empty()) return false;
  }
  return true;
}

void SystemPrompt::append_paragraph(std::string text, const json::Value* cache_control) {
  // An empty text adds no block upstream, so it has nothing to carry a
  // marker on.
  if (cache_control && !text.empty()) {
    pieces.push_back(
        Piece{json::Value{{"type", "text"}, {"text", std::move(text)}, {"cache_control", *cache_control}}, true});
    return;
  }
  pieces.push_back(Piece{json::Value(std::move(text)), true});
}

namespace {

// The `system` member of an Anthropic request: null without text, the text
// when it is one, else the blocks (texts of their own become text blocks).
json::Value anthropic_system(SystemPrompt&& system) {
  auto& pieces = system.pieces;
  // Plain text is possible only when the client sent no block array and at most one string piece
  // exists. A merged message with a marker is already a block, so even alone it takes the array
  // path and keeps its marker. A client's empty array stays an empty array.
  if (!system.blocks && (pieces.empty() || (pieces.size() == 1 && pieces.front().value.is_string()))) {
    if (pieces.empty() || system.empty()) return nullptr;
    return std::move(pieces.front().value);
  }
  json::Value out = json::Value::array();
  out.get_ref<json::Value::array_t&>().reserve(pieces.size());
  for (auto& p : pieces) {
    if (!p.value.is_string()) {
      out.push_back(std::move(p.value));
    } else if (!p.value.get_ref<const std::string&>().empty()) {
      // The model API refuses empty text blocks.
      out.push_back(json::Value{{"type", "text"}, {"text", std::move(p.value)}});
    }
  }
  return out;
}

}  // namespace

// ---- content text ---------------------------------------------------------------

std::string content_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const auto& part : content) {
      // Unlike the chat model's content_text, this adds no separator and skips bare strings and
      // other part types: text parts "a" and "b" give "ab".
      if (const std::string* t = SystemPrompt::block_text(part)) out += *t;
    }
    return out;
  }
  return json::to_compact(content);
}

// ---- conversions ----------------------------------------------------------------

UnifiedRequest from_openai(openai::ChatCompletionRequest&& req) {
  UnifiedRequest u;
  u.model = std::move(req.model);
  u.stream = req.stream;
  u.messages.reserve(req.messages.size());
  std::optional<std::string> system;
  for (auto& m : req.messages) {
    if (m.role == "system") {
      std::string t = content_text(m.content);
      // An empty text so far is replaced rather than extended, so "" then "B" gives "B" with no
      // leading break.
      if (!system || system->empty()) {
        system = std::move(t);
      } else {
        *system += "\n\n";
        *system += t;
      }
      continue;
    }
    u.messages.push_back(UnifiedMessage{std::move(m.role), std::move(m.content), std::move(m.name),
                                        std::move(m.tool_calls), std::move(m.tool_call_id), std::move(m.extra)});
  }
  if (system) u.system = SystemPrompt(std::move(*system));
  // The form decides later whether to_openai may give the extra members back.
  u.wire.form = WireForm::OpenAI;
  u.wire.extra = std::move(req.extra);
  u.wire.max_completion_tokens = req.max_completion_tokens;
  return u;
}

UnifiedRequest from_anthropic(anthropic::MessagesRequest&& req) {
  UnifiedRequest u;
  u.model = std::move(req.model);
  u.stream = req.stream;
  // Set even when it is 0, so the 4096 default in to_anthropic does not replace a value that came
  // from this form.
  u.max_tokens = req.max_tokens;
  if (req.system.is_array()) {
    u.system.blocks = true;
    u.system.pieces.reserve(req.system.size());
    for (auto& block : req.system) u.system.pieces.push_back(SystemPrompt::Piece{std::move(block), false});
  } else if (!req.system.is_null()) {
    // An empty string gives no piece here, and so comes back as null rather than "".
    u.system = SystemPrompt(content_text(req.system));
  }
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
  u.wire.thinking = std::move(req.thinking);
  return u;
}

namespace {

// The prompt-cache marker of a content's last block, when it has one.
const json::Value* last_block_cache_control(const json::Value& content) {
  if (!content.is_array() || content.empty() || !content.back().is_object()) return nullptr;
  auto marker = content.back().find("cache_control");
  if (marker == content.back().end()) return nullptr;
  return &*marker;
}

}  // namespace

// Compacts the list in place. `keep` marks the next free slot and never passes `it`: for system,
// user, system, assistant, the user moves to slot 0, the assistant to slot 1, and the last two
// slots are erased.
void merge_system_messages(UnifiedRequest& view) {
  auto& ms = view.messages;
  auto keep = ms.begin();
  for (auto it = ms.begin(); it != ms.end(); ++it) {
    if (it->role == "system") {
      view.system.append_paragraph(content_text(it->content), last_block_cache_control(it->content));
      continue;
    }
    // Until the first system message is found both iterators are equal, and the check avoids
    // moving a message onto itself.
    if (keep != it) *keep = std::move(*it);
    ++keep;
  }
  ms.erase(keep, ms.end());
}

openai::ChatCompletionRequest to_openai(UnifiedRequest&& view) {
  openai::ChatCompletionRequest req;
  req.model = std::move(view.model);
  req.stream = view.stream;
  req.messages.reserve(view.messages.size() + 1);
  // The chat form takes only the joined text, so block boundaries, cache markers and blocks that
  // are not text do not survive this conversion. The extra slot reserved above is for this
  // message.
  if (std::string system = view.system.text(); !system.empty()) {
    openai::ChatMessage sys;
    sys.role = "system";
    sys.content = std::move(system);
    req.messages.push_back(std::move(sys));
  }
  for (auto& m : view.messages) {
    req.messages.push_back(openai::ChatMessage{std::move(m.role), std::move(m.content), std::move(m.name),
                                               std::move(m.tool_calls), std::move(m.tool_call_id), std::move(m.extra)});
  }
  // Extra members belong to the form they came from, so those of an Anthropic request are left
  // out.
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
    // An Anthropic turn has no place for `name`, `tool_calls` or `tool_call_id`; those fields are
    // not carried over.
    req.messages.push_back(anthropic::AnthropicTurn{std::move(m.role), std::move(m.content), std::move(m.extra)});
  }
  req.system = anthropic_system(std::move(view.system));
  if (view.wire.form == WireForm::Anthropic) {
    req.thinking = std::move(view.wire.thinking);
    req.extra = std::move(view.wire.extra);
  }
  return req;
}

// ---- message list ---------------------------------------------------------------

void write_message(const UnifiedMessage& m, std::string& out) {
  json::ObjectWriter obj(out);
  obj.member("role", std::string_view(m.role));
  obj.member("content", m.content);
  if (m.name) obj.member("name", std::string_view(*m.name));
  if (m.tool_calls) obj.member("tool_calls", *m.tool_calls);
  if (m.tool_call_id) obj.member("tool_call_id", std::string_view(*m.tool_call_id));
  // Extra members follow the modelled ones, and the object is closed last. Since this text enters
  // the cache key, changing the order changes the keys.
  obj.members(m.extra);
  obj.close();
}

void write_messages(json::ObjectWriter& obj, std::string_view name, const std::vector<UnifiedMessage>& messages) {
  // The key and the array share one buffer with `obj`, so nothing else may be written through
  // `obj` until the closing bracket is in place.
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
