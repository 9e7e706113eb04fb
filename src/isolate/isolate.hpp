#pragma once
// Isolation profiles: a Docker Compose file and a Docker MCP Gateway profile
// that run one MCP server in a locked-down container (read-only root, no
// capabilities, no new privileges, bounded CPU and memory, an internal
// network unless egress hosts are named). Only text is written; nothing is
// started, built or checked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zentu::isolate {

// The output directory when the command names none.
inline constexpr std::string_view kDefaultOutDir = "zentu-isolate";

struct IsolateOptions {
  std::string name = "mcp";
  std::string image = "scratch";
  std::vector<std::string> mounts;     // host paths, mounted read-only
  std::vector<std::string> rw_mounts;  // host paths, mounted read-write
  std::vector<std::string> egress_hosts;
  std::string cpus = "0.5";
  std::string memory = "256m";
  std::vector<std::pair<std::string, std::string>> env;  // names are the program's own
  std::optional<std::string> secrets_env;                // host path of an env file
};

// ASCII letters lower-cased, digits, "_" and "-" kept, every other
// character (a byte that is not UTF-8 counts as one) replaced by "-".
std::string slug(std::string_view text);

// A YAML scalar that reads back as the text `text`: bare when that is safe,
// else in double quotes with backslash, double quote and control characters
// escaped. A text that bare would read as something else, a null (null, ~),
// a boolean (true, yes, on, n, ... in any case) or a number (12, 1_000,
// 0x1F, 1.5, 1e3, .inf, ...), is quoted.
std::string yaml_quote(std::string_view text);

// A YAML number bare (digits, with a fraction after a dot, no leading zero
// in front of other digits); anything else as yaml_quote writes it.
std::string yaml_number(std::string_view text);

// Why the options cannot be written: an empty name, or a value that is not
// UTF-8 text (a YAML stream is); each names its option.
util::Result<void, std::string> check_options(const IsolateOptions& options);

// The container directory name of a host path: its last component, or
// "mount" when it has none or it is not UTF-8.
std::string mount_dir_name(std::string_view host_path);

// The Compose file, each line ended by a line feed.
std::string render_compose(const IsolateOptions& options);

// The gateway profile as pretty JSON, members in key order, no final line feed.
std::string render_gateway_profile(const IsolateOptions& options);

struct ProfilePaths {
  std::filesystem::path compose;  // <out>/docker-compose.<slug>.yml
  std::filesystem::path gateway;  // <out>/mcp-gateway.<slug>.json
};

// Checks the options (check_options), creates `out_dir` and writes both files, each replaced atomically (a link
// at either name is replaced, not written through). A failure on the
// second file leaves the first in place.
util::Result<ProfilePaths, std::string> write_profile(const std::filesystem::path& out_dir,
                                                      const IsolateOptions& options);

}  // namespace zentu::isolate
