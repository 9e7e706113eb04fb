#pragma once
// The `velmot` command: `velmot ingest [--file path] [--dry-run]` reads a
// velmot findings feed and either evaluates it here (dry run) or posts it
// unchanged to the running proxy's control API.

#include <optional>
#include <string>

#include "entry/cli.hpp"

namespace zentu::entry {

// ZENTU_CONTROL_TOKEN when it is set to UTF-8 text, even empty; otherwise
// the trimmed content of <state_dir>/control.token (an empty file gives an
// empty token); none when that file cannot be read.
std::optional<std::string> velmot_token(const std::string& state_dir);

// POSTs `body` as it is to http://<address>/api/velmot/findings with the
// token, if any. Prints the answer's body (any status) on standard output,
// or the unreachable message on standard error. True for a 2xx answer.
bool post_velmot_findings(const std::string& address, std::string body, const std::optional<std::string>& token);

// The arguments after the word `velmot`; exit status 0 or 1.
int cmd_velmot(Args args);

}  // namespace zentu::entry
