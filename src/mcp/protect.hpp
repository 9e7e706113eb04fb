#pragma once
// Protection of MCP client configurations: every server of a client's
// "mcpServers" object is rewritten to start through `zentu-proxy mcp-wrap`,
// after a one-time backup of the file as it was; unprotect puts the backup
// back. Both replace the configuration atomically (a temporary file beside
// it, then a rename), keep its permission bits, and follow a link at its
// name to the file the link names.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zentu::mcp::protect {

// Appended to the configuration's path text to name its backup.
inline constexpr std::string_view kBackupSuffix = ".zentu-backup";

struct ProtectReport {
  std::vector<std::string> wrapped;  // rewritten now, in name order
  std::vector<std::string> skipped;  // already protected or nothing to launch, in name order
  // Remote servers that send headers, left as they were: the wrapper cannot
  // send them, so a protected entry would cut the server off. Name order.
  std::vector<std::string> with_headers;
  std::string backup;  // the backup path, also when none was written
};

// The configurations a client of `workspace` may use, in the order they are
// tried: .cursor/mcp.json, .mcp.json and .vscode/mcp.json of the workspace,
// then .cursor/mcp.json of HOME when HOME is set to text.
std::vector<std::filesystem::path> default_config_candidates(const std::filesystem::path& workspace);

// The configuration's path followed by kBackupSuffix.
std::filesystem::path backup_path(const std::filesystem::path& config);

// The error text for a file its owner made read-only, which is never
// rewritten.
inline constexpr std::string_view kReadOnly = "the file is read-only";

// True when the file `path` names (links followed) lacks its owner's write
// permission.
bool is_read_only(const std::filesystem::path& path);

// Wraps every server that has a command or a URL and is not yet protected,
// with `wrapper` as the program to start; a remote server with headers is
// left as it is. The file is edited in place: only the wrapped entries'
// "command", "args", "url" and "type" change, every other byte stays, and a
// file with a key repeated in one object is refused ("parse {path}:
// duplicate key `k` ..."). The first protection that wraps something keeps
// the former bytes at backup_path(config); a backup that is already there
// is never replaced, and a name taken by anything but a file stops the
// protection. A read-only configuration is refused ("write {path}: the
// file is read-only"). Nothing is written when nothing is wrapped.
util::Result<ProtectReport, std::string> protect(const std::filesystem::path& config,
                                                 const std::filesystem::path& wrapper);

// Writes the backup's bytes over the configuration, then removes the backup;
// a read-only configuration is refused ("restore {path}: the file is
// read-only").
util::Result<void, std::string> unprotect(const std::filesystem::path& config);

// "write <path>: <error>"
std::string write_error_text(const std::filesystem::path& path, std::string_view error);

}  // namespace zentu::mcp::protect
