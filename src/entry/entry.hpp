#pragma once
// The process entry: the version rule, the subcommand dispatch and the
// argument handling the entry does itself.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry/cli.hpp"
#include "mcp/wrap_args.hpp"

namespace zentu::entry {

inline constexpr std::string_view kVersion = "0.6.3";

// True when an element before the first "--", the program name included, is
// "--version" or "-V": what follows "--" is another program's.
bool is_version_request(Args argv);

// The options of mcp-wrap, read from the left up to the first "--" that is
// not an option's value; everything after it is the server's command. An
// option's value is the next argument, whatever it is; the first occurrence
// counts. None when --name is missing. `pid`, `state_dir` and `cwd` are
// passed in so the rule can be tested without a process.
std::optional<mcp::wrap::WrapArgs> parse_wrap_args(Args args, long pid, std::string state_dir, std::string cwd);

// Writes the usage error and returns 1, or runs the wrapper.
int cmd_mcp_wrap(Args args);

// A subcommand handler: the arguments after the subcommand word, returning
// the process exit status.
using Handler = std::function<int(Args)>;

// The subcommands of this build, by their first argument.
std::map<std::string, Handler, std::less<>> subcommands();

// What the process does with its arguments: the version line, or a
// subcommand of `table` whose code is the exit status. None: anything else,
// which starts the server.
std::optional<int> dispatch(Args argv, const std::map<std::string, Handler, std::less<>>& table);

}  // namespace zentu::entry
