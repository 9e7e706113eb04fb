#pragma once
// The `corpus` command: `corpus list|run|matrix [--json]` lists the attack
// scenarios, runs them with a PASS or FAIL line each, or prints the matrix
// of scenario and outcome.

#include <iosfwd>

#include "corpus/components.hpp"
#include "entry/cli.hpp"

namespace zentu::entry {

// The arguments after the word `corpus`; exit status 0, or 1 for a usage
// error or when any scenario failed. Runs the scenarios against
// `components`, writing results to `out` and usage and counts to `err`.
int cmd_corpus(Args args, const corpus::Components& components, std::ostream& out, std::ostream& err);
// The same against the real components, on standard output and error.
int cmd_corpus(Args args);

}  // namespace zentu::entry
