#pragma once
// Prompt-injection scan: a fixed table of named expressions tried on the
// text of every user, tool and function message; the first hit is reported.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/unified.hpp"

namespace zentu::guardrail::injection {

struct InjectionHit {
  std::string pattern;  // the name of the table row that matched
  std::string snippet;  // at most 120 bytes of the text from the match start
  std::string role;     // the role of the matched message

  friend bool operator==(const InjectionHit&, const InjectionHit&) = default;
};

inline constexpr std::size_t kSnippetBytes = 120;

// Scans user, tool and function messages in order; the first hit ends it.
std::optional<InjectionHit> scan_messages(const std::vector<models::unified::UnifiedMessage>& messages);

// The first table row (in table order) that matches anywhere in the text.
std::optional<InjectionHit> scan_text(std::string_view text, std::string_view role);

// The names of the rows that compiled, in table order.
std::vector<std::string_view> pattern_names();

namespace detail {
// Rewrites \s, \w and \b (outside character classes) into their Unicode
// forms, since the engine's own are ASCII-only. \b is only valid directly
// after a word character: it becomes "a non-word character or the end".
std::string unicode_classes(std::string_view pattern);
}  // namespace detail

}  // namespace zentu::guardrail::injection
