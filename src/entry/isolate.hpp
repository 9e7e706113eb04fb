#pragma once
// The `isolate docker` command: writes a Docker Compose file and a Docker MCP
// Gateway profile for one MCP server, for the developer to review and apply.

#include "entry/cli.hpp"

namespace zentu::entry {

// The arguments after "isolate". Exit status 0, or 1 for a usage error or a
// failure.
int cmd_isolate(Args args);

}  // namespace zentu::entry
