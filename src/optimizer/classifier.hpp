#pragma once
// How hard a prompt is, judged from its text and two facts about the
// conversation: the model router sends easy prompts to a local or cheaper
// model. Pure: no model call, no state, no failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentu::optimizer::classifier {

enum class ComplexityTier : std::uint8_t { Nano = 0, Micro = 1, Standard = 2, Complex = 3 };

// `prompt`: the text of the conversation's last user message;
// `message_count`: the messages of the request; `has_tools`: some message
// carries tool calls.
ComplexityTier classify_complexity(std::string_view prompt, std::size_t message_count, bool has_tools);

// The prompt as the classifier judges it: without fenced code ("```" up to
// the next "```") and then without inline code ("`", one or more other
// characters, "`"), each leftmost first.
std::string strip_code(std::string_view prompt);

}  // namespace zentu::optimizer::classifier
