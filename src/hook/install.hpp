#pragma once
// The hooks that make Claude Code ask this program before and after every
// tool use: added to and removed from one of its JSON settings files, and
// looked for in the files of a working directory. Only the settings'
// "hooks" member is touched; the rest of the file is kept as it is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::hook::install {

struct HookInstallReport {
  std::filesystem::path settings_path;
  // Install: the backup's path whenever the settings file existed before,
  // also when an older backup was kept. Uninstall: never set.
  std::optional<std::filesystem::path> backup;
  bool changed = false;  // the file was rewritten
};

// <dir>/.claude/settings.json, <dir>/.claude/settings.local.json, then
// $HOME/.claude/settings.json when HOME is set and not empty.
std::vector<std::filesystem::path> settings_candidates(const std::filesystem::path& workspace);

// `config` when given; else the first candidate that exists; else the last.
std::filesystem::path resolve_settings_path(const std::filesystem::path& workspace,
                                            const std::optional<std::filesystem::path>& config);

// The settings' last extension replaced by "json.zentu-bak":
// settings.json gives settings.json.zentu-bak.
std::filesystem::path backup_path(const std::filesystem::path& settings);

// The file's JSON value, of any kind; an empty object for a missing file or
// a blank one. Errors: "read {path}: {error}", "parse {path}: {error}".
util::Result<json::Value, std::string> read_settings(const std::filesystem::path& path);

// Pretty JSON, members in byte order, and a line feed, replacing the file
// atomically (its mode kept, links followed); missing folders are made.
// Errors: "create {folder}: {error}", "write {path}: {error}".
util::Result<void, std::string> write_settings(const std::filesystem::path& path, const json::Value& settings);

// The command Claude Code runs: the executable's path, shell-quoted when it
// holds anything but [A-Za-z0-9_@%+=:,./-], then " hook claude-code".
std::string hook_command(const std::filesystem::path& executable);

// An entry is the program's when its "hooks" list holds an object whose
// "command" is exactly `command`, the text install writes (hook_command):
// another tool's command that merely mentions the hook words is not.
bool is_zentu_hook(const json::Value& entry, const std::string& command);

// Appends the program's entry to the event's list of `settings` (an object
// whose "hooks" member, when present, is an object), creating what is
// missing. False, adding nothing, when the list already holds an entry of
// the program or the member is not a list.
bool hook_entry(json::Value& settings, std::string_view event, const std::filesystem::path& executable);

// Adds the entries for "PreToolUse" and "PostToolUse" to the resolved
// settings file, after a one-time backup of the file's former bytes that is
// never overwritten. A file with content is edited in place: only the hook
// lists gain bytes, and a file with a key repeated in one object is refused
// ("parse {path}: duplicate key `k` ..."). Nothing is written when the file
// cannot be read, is not a JSON object, or holds a "hooks" member that is
// not an object.
util::Result<HookInstallReport, std::string> install_claude_code(const std::filesystem::path& workspace,
                                                                 const std::optional<std::filesystem::path>& config,
                                                                 const std::filesystem::path& executable);

// Removes, from the "PreToolUse" and "PostToolUse" lists, every hook whose
// command is exactly the one install writes for `executable`, then the
// entries, the lists and the "hooks" object that this leaves empty; other
// hooks, in the program's entries too, stay. The file is edited in place
// and only when a hook went.
util::Result<HookInstallReport, std::string> uninstall_claude_code(const std::filesystem::path& workspace,
                                                                   const std::optional<std::filesystem::path>& config,
                                                                   const std::filesystem::path& executable);

// {"installed":bool,"settings":[{"path":..,"zentu_hooks":bool},..]}: one
// element per candidate that is a regular file; "zentu_hooks" when its
// "PreToolUse" list holds the program's entry for `executable` (the one
// that makes each tool use ask first); a file that cannot be read or parsed
// holds no hooks. Never fails.
json::Value claude_code_hook_status(const std::filesystem::path& workspace, const std::filesystem::path& executable);

}  // namespace zentu::hook::install
