#pragma once
// Secret redaction of outgoing prompts.
//
// Every piece of text that looks like a credential, a database or cache
// connection URL or an e-mail address is replaced by a numbered placeholder
// "[REDACTED_SECRET_n]" before a request leaves the machine. The pairs live
// in a per-request RedactionMap that the response stream reads to put the
// secrets back (restore.hpp). The map holds secrets in the clear: it has no
// printer, and nothing in this module logs or stores it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.hpp"

namespace zentu::guardrail::redaction_map {

inline constexpr std::string_view kPlaceholderPrefix = "[REDACTED_SECRET_";

// Orders placeholders by number, highest first: a longer number is larger,
// and numbers of one length compare as text. Nested placeholders (a secret
// that contains an earlier placeholder) are restored in this order.
struct PlaceholderOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
  }
};

class RedactionMap {
 public:
  RedactionMap() = default;
  RedactionMap(const RedactionMap&) = delete;
  RedactionMap& operator=(const RedactionMap&) = delete;

  // The placeholder of `secret`, handing out the next number when the
  // secret is new to this map (the first is "[REDACTED_SECRET_1]").
  std::string placeholder_for(std::string_view secret);

  // The number of pairs.
  std::size_t len() const;
  bool empty() const { return len() == 0; }

  // A read-only look at the pairs under the read lock, held while the view
  // lives. Keep it for one short operation.
  class ReadView {
   public:
    explicit ReadView(const RedactionMap& map) : lock_(map.placeholder_mu_), pairs_(map.placeholder_to_secret_) {}
    bool empty() const { return pairs_.empty(); }
    // The secret of an exact placeholder text, or nullptr.
    const std::string* find(std::string_view placeholder) const {
      auto it = pairs_.find(placeholder);
      return it == pairs_.end() ? nullptr : &it->second;
    }
    // Length of the longest placeholder; 0 when the map is empty.
    std::size_t longest_placeholder() const { return pairs_.empty() ? 0 : pairs_.begin()->first.size(); }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const std::map<std::string, std::string, PlaceholderOrder>& pairs_;
  };

 private:
  mutable std::shared_mutex placeholder_mu_;
  std::map<std::string, std::string, PlaceholderOrder> placeholder_to_secret_;
  mutable std::shared_mutex secret_mu_;
  std::unordered_map<std::string, std::string> secret_to_placeholder_;
  std::atomic<std::uint64_t> issued_{0};
};

}  // namespace zentu::guardrail::redaction_map

namespace zentu::guardrail::redactor {

using redaction_map::RedactionMap;

// The number of secret patterns, applied in a fixed order: AWS access-key
// ids, password assignments, API-key/secret-key/token assignments,
// PostgreSQL, MySQL, MongoDB and Redis URLs, e-mail addresses, OpenAI keys,
// Anthropic keys. Compiled once per process on first use.
inline constexpr std::size_t kSecretPatternCount = 10;

// `text` with every match of the patterns replaced by its placeholder in
// `map`. Each pattern runs over the output of the one before, so a later
// pattern may take an earlier placeholder into its own match.
std::string redact_text(std::string_view text, RedactionMap& map);

// Same, rewriting `text` in place; false (and `text` untouched, no copy
// made) when nothing matched.
bool redact_in_place(std::string& text, RedactionMap& map);

// The value that replaces one message's content: a string is redacted; in
// an array of content parts every string the parts hold is redacted as
// redact_forwarded_in_place does (the `text` of text parts, every string of
// a tool_use block's `input`, tool results, and the texts of other parts
// such as "input_text"); null stays null; any other value becomes the
// redacted text of its compact JSON.
json::Value redact_content_parts(const json::Value& content, RedactionMap& map);

// In-place form of redact_content_parts; false when nothing changed.
bool redact_content_in_place(json::Value& content, RedactionMap& map);

// Redacts the arguments of OpenAI-form tool calls (`tool_calls[].function.
// arguments`). Arguments that hold JSON have their string values redacted
// and are written back compact only when something changed; other argument
// texts are redacted as plain text. False when nothing changed.
bool redact_tool_calls_in_place(json::Value& tool_calls, RedactionMap& map);

// Redacts every string of a value that is sent upstream as it is (request
// members such as tools, metadata or user, extra message members, system
// blocks, content parts), except what the upstream reads as a name or a
// code: object keys and the string values of `type`, `role`, `model`, `id`,
// `name`, `tool_call_id` and `tool_use_id`. Strings named `arguments` are
// tool-call arguments (as above); a tool_use block's `input` is redacted
// whole; reasoning blocks ("thinking", "redacted_thinking") are signed by the
// upstream and left as they are. False when nothing changed.
bool redact_forwarded_in_place(json::Value& value, RedactionMap& map);

}  // namespace zentu::guardrail::redactor
