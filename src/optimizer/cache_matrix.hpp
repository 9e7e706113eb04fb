#pragma once
// Puts system messages and large static context (file blocks, long fenced
// code) first, in a deterministic order, so that requests carrying the same
// context share their prompt prefix; the final user question stays last.

#include <string>

#include "json/json.hpp"
#include "models/openai.hpp"

namespace zentu::optimizer {

// A string as it stands; any other value as its compact JSON text.
std::string value_text(const json::Value& content);

// Reorders the messages in place. Tool results and assistant messages that
// carry tool calls are never moved relative to each other: the upstream
// refuses a tool result that does not follow its call.
void enforce_cache_matrix(models::openai::ChatCompletionRequest& req);

}  // namespace zentu::optimizer
