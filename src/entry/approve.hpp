#pragma once
// How the program's own tools reach a running proxy (the control listener's
// address and the control token), and the `approve` command, which grants a
// time-limited approval of one tool call through that listener.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/control_client.hpp"
#include "entry/entry.hpp"

namespace zentu::entry {

// The control-API client convention, shared with the wrapper and the hook.
using config::control_address;
using config::control_base_url;
using config::control_client_token;

// An unsigned 64-bit decimal with an optional leading "+"; 300 for anything
// else, and when there is no value.
std::uint64_t parse_ttl(const std::optional<std::string>& text);

struct ApproveRequest {
  std::string server;
  std::string tool;
  std::string args_hash;
  std::optional<std::string> session;
  std::optional<std::string> task_id;
  std::optional<std::string> schema_digest;
  std::uint64_t ttl_secs = 300;

  // The JSON body: seven keys in ascending order, absent options as null.
  std::string to_json() const;
};

// "approved '<tool>' on '<server>' (args <hash>) for <ttl>s" with the
// session and task suffixes.
std::string approved_line(const ApproveRequest& r, std::uint64_t ttl_secs);

// "403 Forbidden"; just the number for a status without a known phrase.
std::string status_line_text(std::uint16_t status);

// The subcommand: the arguments after the word `approve`; exit status 0 or 1.
int cmd_approve(Args args);

}  // namespace zentu::entry
