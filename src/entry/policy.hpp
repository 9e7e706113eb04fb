#pragma once
// The `policy` command: write a starter policy from a preset (init), print
// the effective policy (show), and decide one imagined tool call (check).

#include "entry/cli.hpp"

namespace zentu::entry {

// The arguments after "policy". Exit status 0, or 1 for a usage error or a
// failure; `check` exits 0, 1 or 2 for allow, ask or deny.
int cmd_policy(Args args);

}  // namespace zentu::entry
