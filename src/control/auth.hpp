#pragma once
// The control token that guards every mutating control-plane route, and the
// rule that refuses requests from web pages of another origin.

#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/message.hpp"
#include "util/result.hpp"

namespace zentu::control::auth {

// 64 lowercase hex digits from 32 secure random bytes.
std::string generate_token();

// The trimmed content of <state_dir>/control.token; a missing, unreadable or
// blank file is replaced by a new token written owner-only. The error is the
// I/O failure's text.
util::Result<std::string, std::string> load_or_create_control_token(std::string_view state_dir);

// None on success; otherwise the plain-text refusal to send as it is.
std::optional<http::Response> require_control_token(std::string_view expected, const http::Headers& headers);

}  // namespace zentu::control::auth
