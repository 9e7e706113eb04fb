#pragma once
// The `doctor` command: prints the agent posture of a workspace, and with
// --pin records its MCP servers as the approved baselines.

#include "entry/cli.hpp"

namespace zentu::entry {

// Options --workspace DIR, --pin, --json. Exit status 0, 2 when a critical
// finding is reported, 1 when the pins cannot be saved.
int cmd_doctor(Args args);

}  // namespace zentu::entry
