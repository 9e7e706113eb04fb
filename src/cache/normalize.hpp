#pragma once
// Removes cosmetic differences (line endings, trailing white space, dated
// model aliases, tool-call order) before a prompt state is hashed into a cache
// key. Pure functions: no state, no clock, never fail.

#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "models/unified.hpp"

namespace zentu::cache::normalize {

// Uniform line endings ("\r\n" and "\r" become "\n") and no trailing white
// space at the end of the whole text.
std::string normalize_text(std::string_view text);

// Every string inside the value through normalize_text; member names stay.
json::Value normalize_value(const json::Value& v);

// normalize_value, then an array of two or more calls stably sorted by
// tool_call_sort_key.
json::Value normalize_tool_calls(const json::Value& v);

// (name, id, compact JSON text) of one tool call.
std::tuple<std::string, std::string, std::string> tool_call_sort_key(const json::Value& call);

models::unified::UnifiedMessage normalize_message(const models::unified::UnifiedMessage& m);

// Trimmed, ASCII lower-cased, without a date ("-2024-08-06", "-20241022")
// or "-latest" suffix.
std::string canonicalize_model(std::string_view model);

}  // namespace zentu::cache::normalize
