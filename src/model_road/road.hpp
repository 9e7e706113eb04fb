#pragma once
// The model road: the stages of each model route in the order they run,
// and the loop that drives a request through them.

#include <span>

#include "http/message.hpp"
#include "model_road/call.hpp"

namespace zentu::model_road {

// POST /v1/chat/completions.
std::span<const Stage> chat_road();
// POST /v1/messages.
std::span<const Stage> messages_road();

// Runs the stages in order until one answers; when none does, the request
// goes upstream.
http::Task<http::Response> drive(std::span<const Stage> road, ModelCall& call);

}  // namespace zentu::model_road
