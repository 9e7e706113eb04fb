#pragma once
// How the program's own tools (approve, mcp-wrap, the hook) find a running
// proxy's control listener and the control token.

#include <optional>
#include <string>

namespace zentu::config {

// ZENTU_METRICS_ADDR as set (even empty), else "127.0.0.1:9090"; a value
// beginning with ":" gets "127.0.0.1" in front.
std::string control_address();
// "http://" followed by control_address().
std::string control_base_url();

// ZENTU_CONTROL_TOKEN exactly as set when it is not blank, else the trimmed
// content of <state_dir>/control.token when that is not empty, else none.
std::optional<std::string> control_client_token(const std::string& state_dir);

}  // namespace zentu::config
