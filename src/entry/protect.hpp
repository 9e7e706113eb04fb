#pragma once
// The `protect`, `unprotect` and `mcp` commands: rewrite an MCP client
// configuration so that its servers start through the wrapper, put the saved
// configuration back, and forget the pinned tools of one server.

#include "entry/cli.hpp"

namespace zentu::entry {

// The arguments after "protect" (restore false) or "unprotect" (restore
// true). Exit status 0, or 1 for a failure.
int cmd_protect(Args args, bool restore);

// The arguments after "mcp": "repin --server <name>". Exit status 0, or 1.
int cmd_mcp(Args args);

}  // namespace zentu::entry
