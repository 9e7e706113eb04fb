/*
 * Adds, removes and finds the program's hook entries in Claude Code's JSON settings. Install and
 * uninstall take the same road: choose the file, read its bytes, change the hook lists in memory
 * and write the text only at the end, so an error on the way leaves the settings as they were.
 * What ties them and the status together is the exact string of hook_command, by which an entry is
 * recognised later. Install also keeps a backup of an existing file before it writes.
 */
#include "hook/install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "json/edit.hpp"
#include "posture/files.hpp"
#include "util/file.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"

namespace zentu::hook::install {

namespace fs = std::filesystem;

namespace {

// Install and uninstall both walk this list, so an event taken out of it would also no longer be
// cleaned from settings that hold it.
constexpr std::string_view kHookEvents[] = {"PreToolUse", "PostToolUse"};
constexpr std::string_view kHookWords = "hook claude-code";

// The error code keeps this from throwing. The status follows links, so a dangling link counts as
// absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The settings file's bytes; none when there is no file at the path.
util::Result<std::optional<std::string>, std::string> read_bytes(const fs::path& path) {
  // A missing file is a success without a value, apart from an empty file, which gives an empty
  // string: install backs up the second but has nothing to back up for the first.
  auto file = posture::files::read_regular(path);
  if (file.status == posture::files::ReadStatus::Missing) return std::optional<std::string>();
  if (file.status != posture::files::ReadStatus::Ok)
    return util::unexpected("read " + posture::files::path_text(path) + ": " + file.error);
  return std::optional<std::string>(std::move(file.content));
}

util::Result<json::Value, std::string> parse_settings(const fs::path& path, const std::optional<std::string>& bytes) {
  if (!bytes || util::unicode::is_blank(*bytes)) return json::Value::object();
  auto value = json::parse(*bytes);
  if (!value) return util::unexpected("parse " + posture::files::path_text(path) + ": " + value.error().to_string());
  return std::move(*value);
}

// Settings that hold something, read for editing in place: every byte the
// hooks do not need changed stays as the user wrote it.
util::Result<json::TextDocument, std::string> read_document(const fs::path& path, std::string bytes) {
  // The document takes over the bytes it is given. Install passes a copy, as it needs the former
  // bytes again for the backup.
  auto doc = json::TextDocument::read(std::move(bytes));
  if (!doc) return util::unexpected("parse " + posture::files::path_text(path) + ": " + doc.error().to_string());
  return std::move(*doc);
}

util::Result<void, std::string> write_text(const fs::path& path, std::string_view text) {
  // A bare name such as "settings.json" has no parent, and an empty path is no folder that could
  // be created.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  // The return value is false for a folder that was already there, so only `ec` tells a failure.
  fs::create_directories(dir, ec);
  if (ec) return util::unexpected("create " + posture::files::path_text(dir) + ": " + ec.message());
  auto written = util::file::replace_through_links(path, text, util::file::mode_of(path));
  if (!written) return util::unexpected("write " + posture::files::path_text(path) + ": " + written.error());
  return {};
}

// Read-only is the owner's word that the file stays as it is.
bool read_only(const fs::path& path) {
  // 0444 & 0200 is 0, so the file is read-only; 0644 & 0200 is not. A file without a known mode
  // does not count as read-only. The check is needed because replacing a file atomically asks for
  // write permission on its folder, not on the file itself.
  const auto mode = util::file::mode_of(path);
  return mode && (*mode & S_IWUSR) == 0;
}

std::string read_only_error(const fs::path& path) {
  return "write " + posture::files::path_text(path) + ": the file is read-only";
}

// Gives {"hooks":[{"command":C,"type":"command"}],"matcher":"*"}, where the matcher "*" covers all
// tools.
json::Value owned_entry(const std::string& command) {
  json::Value hook = json::Value::object();
  hook["command"] = command;
  hook["type"] = "command";
  json::Value entry = json::Value::object();
  entry["hooks"] = json::Value::array({std::move(hook)});
  entry["matcher"] = "*";
  return entry;
}

bool is_owned_hook(const json::Value& hook, const std::string& command) {
  const json::Value* c = json::member(hook, "command");
  return c && c->is_string() && c->get_ref<const std::string&>() == command;
}

// hook_entry on settings read for editing.
bool add_entry(json::TextDocument& doc, std::string_view event, const std::string& command) {
  // Adds only the level that is missing: the whole "hooks" object, the event's list, or one
  // element. On a file holding {} the first event creates "hooks", and the second finds it there
  // and adds just its own list.
  const std::string name(event);
  const json::Value* hooks = json::member(doc.value(), "hooks");
  if (!hooks) {
    json::Value lists = json::Value::object();
    lists[name] = json::Value::array({owned_entry(command)});
    return doc.set_member({}, "hooks", lists);
  }
  const json::Value* list = json::member(*hooks, event);
  if (!list) return doc.set_member({std::string("hooks")}, event, json::Value::array({owned_entry(command)}));
  // A member of another kind is the user's and stays untouched; the caller sees false, as for an
  // entry already present.
  if (!list->is_array()) return false;
  for (const auto& entry : *list)
    if (is_zentu_hook(entry, command)) return false;
  return doc.append_element({std::string("hooks"), name}, owned_entry(command));
}

// Removes the hooks whose command is `command` from the event's list, then
// the entries and the list that this leaves without hooks. True when a
// hook went.
bool remove_owned(json::TextDocument& doc, std::string_view event, const std::string& command) {
  const std::string name(event);
  // Looked up afresh at each use, so that no pointer into the document is held across an edit.
  auto list = [&]() -> const json::Value* {
    const json::Value* hooks = json::member(doc.value(), "hooks");
    const json::Value* l = hooks ? json::member(*hooks, event) : nullptr;
    return l && l->is_array() ? l : nullptr;
  };
  if (!list()) return false;
  bool removed = false;
  // Backwards, so that a removal does not shift the indexes still to come: after element 2 of
  // three is gone, 1 and 0 still name the same entries.
  for (std::size_t i = list()->size(); i-- > 0;) {
    const json::Path group = {std::string("hooks"), name, i, std::string("hooks")};
    auto commands = [&]() -> const json::Value* {
      const json::Value* h = json::member((*list())[i], "hooks");
      return h && h->is_array() ? h : nullptr;
    };
    if (!commands()) continue;
    bool emptied = false;
    for (std::size_t j = commands()->size(); j-- > 0;) {
      if (!is_owned_hook((*commands())[j], command)) continue;
      doc.remove_element(group, j);
      removed = true;
      // Set only after a removal, so an entry whose list the user had left empty is not taken for
      // one of the program's.
      emptied = commands()->empty();
    }
    if (emptied) doc.remove_element({std::string("hooks"), name}, i);
  }
  if (removed && list()->empty()) doc.remove_member({std::string("hooks")}, event);
  return removed;
}

// Keeps the former bytes beside the settings, once: an existing backup is
// never replaced, and nothing is written through a link at its name.
util::Result<void, std::string> make_backup(const fs::path& settings, const fs::path& backup,
                                            const std::string& bytes) {
  // The backup gets the mode of the settings, so it is no more widely readable than they are; 0600
  // stands in when the mode is unknown.
  auto made = util::file::create_new(backup, bytes, util::file::mode_of(settings).value_or(0600));
  if (made) return {};
  // A backup from an earlier install stays as it is; anything else at the
  // name (a dangling link, a folder) means there is no backup to rely on.
  if (made.error() == std::errc::file_exists && posture::files::is_regular_file(backup)) return {};
  return util::unexpected("backup " + posture::files::path_text(backup) + ": " + made.error().message());
}

// The entry that makes Claude Code ask before each tool use: the one the
// program's enforcement rests on.
bool holds_enforcing_hook(const json::Value& settings, const std::string& command) {
  // An entry under "PostToolUse" alone does not count.
  const json::Value* hooks = json::member(settings, "hooks");
  const json::Value* list = hooks ? json::member(*hooks, "PreToolUse") : nullptr;
  if (!list || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const json::Value& e) { return is_zentu_hook(e, command); });
}

}  // namespace

std::vector<fs::path> settings_candidates(const fs::path& workspace) {
  std::vector<fs::path> out = {workspace / ".claude" / "settings.json", workspace / ".claude" / "settings.local.json"};
  // An empty HOME would name the current directory, which is no home.
  if (const char* home = std::getenv("HOME"); home && *home)
    out.push_back(fs::path(home) / ".claude" / "settings.json");
  return out;
}

fs::path resolve_settings_path(const fs::path& workspace, const std::optional<fs::path>& config) {
  if (config) return *config;
  const auto candidates = settings_candidates(workspace);
  for (const auto& c : candidates)
    if (file_exists(c)) return c;
  // The two workspace files are always in the list, so there is a last one: the settings under
  // HOME, or the workspace's settings.local.json when HOME is unset or empty.
  return candidates.back();
}

fs::path backup_path(const fs::path& settings) {
  fs::path out = settings;
  // replace_extension puts in the dot itself: settings.local.json gives
  // settings.local.json.zentu-bak, and a name without an extension, conf, gives
  // conf.json.zentu-bak.
  out.replace_extension("json.zentu-bak");
  return out;
}

util::Result<json::Value, std::string> read_settings(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return util::unexpected(std::move(bytes.error()));
  return parse_settings(path, *bytes);
}

util::Result<void, std::string> write_settings(const fs::path& path, const json::Value& settings) {
  std::string text = json::to_pretty(settings);
  text.push_back('\n');
  return write_text(path, text);
}

// A path with a space, /opt/my tools/zentu, is quoted and the hook words follow outside the
// quotes. Since entries are matched by this whole string, a program run from another path does not
// recognise the entries written from the former one.
std::string hook_command(const fs::path& executable) {
  return util::shell::quote_word(executable.string()) + " " + std::string(kHookWords);
}

// One matching hook is enough. The entry may hold other commands beside it, which is why uninstall
// removes single hooks first and the entry only once it is empty.
bool is_zentu_hook(const json::Value& entry, const std::string& command) {
  const json::Value* hooks = json::member(entry, "hooks");
  if (!hooks || !hooks->is_array()) return false;
  return std::any_of(hooks->begin(), hooks->end(), [&](const json::Value& h) { return is_owned_hook(h, command); });
}

bool hook_entry(json::Value& settings, std::string_view event, const fs::path& executable) {
  // Indexing creates a missing member as null, which is then given its kind. When the result is
  // false `settings` is unchanged, because a list created here is empty and always receives the
  // entry.
  json::Value& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = json::Value::object();
  if (!hooks.is_object()) return false;
  json::Value& list = hooks[std::string(event)];
  if (list.is_null()) list = json::Value::array();
  if (!list.is_array()) return false;
  const std::string command = hook_command(executable);
  if (std::any_of(list.begin(), list.end(), [&](const json::Value& e) { return is_zentu_hook(e, command); }))
    return false;
  list.push_back(owned_entry(command));
  return true;
}

util::Result<HookInstallReport, std::string> install_claude_code(const fs::path& workspace,
                                                                 const std::optional<fs::path>& config,
                                                                 const fs::path& executable) {
  HookInstallReport report;
  report.settings_path = resolve_settings_path(workspace, config);
  const fs::path& path = report.settings_path;
  auto bytes = read_bytes(path);
  if (!bytes) return util::unexpected(std::move(bytes.error()));
  // A file with something in it is edited in place; none, or a blank one,
  // is written afresh.
  const bool fresh = !*bytes || util::unicode::is_blank(**bytes);
  std::optional<json::TextDocument> doc;
  if (!fresh) {
    auto read = read_document(path, **bytes);
    if (!read) return util::unexpected(std::move(read.error()));
    doc = std::move(*read);
  }
  // A copy taken before any edit; the checks on the shape run on it, so add_entry can count on an
  // object with a usable "hooks".
  const json::Value settings = doc ? doc->value() : json::Value::object();
  const std::string shown = posture::files::path_text(path);
  if (!settings.is_object()) return util::unexpected(shown + ": expected a JSON object");
  if (auto hooks = settings.find("hooks"); hooks != settings.end() && !hooks->is_object())
    return util::unexpected(shown + ": expected \"hooks\" to be a JSON object");
  // The settings are JSON, UTF-8 text: a path that is not text cannot be
  // written into them without naming another file.
  if (!util::unicode::is_valid_utf8(executable.string()))
    return util::unexpected("the program's path " + posture::files::path_text(executable) + " is not UTF-8 text");

  const std::string command = hook_command(executable);
  json::Value fresh_settings = json::Value::object();
  bool added = false;
  // The call stands left of `|| added` so that it runs for both events; the other way round, a
  // first success would skip "PostToolUse".
  for (std::string_view event : kHookEvents)
    added = (doc ? add_entry(*doc, event, command) : hook_entry(fresh_settings, event, executable)) || added;
  // Asked only when there is something to write, so a read-only file that already has both entries
  // is still a success. It comes before the backup, so a refusal leaves no new file behind.
  if (added && *bytes && read_only(path)) return util::unexpected(read_only_error(path));

  // Made even when nothing was added. If it fails, install stops before the settings are touched.
  if (*bytes) {
    const fs::path backup = backup_path(path);
    if (auto kept = make_backup(path, backup, **bytes); !kept) return util::unexpected(std::move(kept.error()));
    report.backup = backup;
  }
  if (added) {
    auto written = doc ? write_text(path, doc->text()) : write_settings(path, fresh_settings);
    if (!written) return util::unexpected(std::move(written.error()));
  }
  report.changed = added;
  return report;
}

util::Result<HookInstallReport, std::string> uninstall_claude_code(const fs::path& workspace,
                                                                   const std::optional<fs::path>& config,
                                                                   const fs::path& executable) {
  HookInstallReport report;
  report.settings_path = resolve_settings_path(workspace, config);
  const fs::path& path = report.settings_path;
  // Nothing to remove is a success with `changed` false, as it is for a blank file and for JSON
  // that is no object.
  if (!file_exists(path)) return report;
  auto bytes = read_bytes(path);
  if (!bytes) return util::unexpected(std::move(bytes.error()));
  if (!*bytes || util::unicode::is_blank(**bytes)) return report;
  auto doc = read_document(path, **bytes);
  if (!doc) return util::unexpected(std::move(doc.error()));
  if (!doc->value().is_object()) return report;

  const std::string command = hook_command(executable);
  bool removed = false;
  for (std::string_view event : kHookEvents) removed = remove_owned(*doc, event, command) || removed;
  if (!removed) return report;
  // The removal so far is in memory only, so stopping here leaves the file as it was.
  if (read_only(path)) return util::unexpected(read_only_error(path));
  // Reached only after a hook went, so an empty "hooks" object in a file without the program's
  // hooks stays.
  if (const json::Value* hooks = json::member(doc->value(), "hooks"); hooks && hooks->is_object() && hooks->empty())
    doc->remove_member({}, "hooks");
  if (auto written = write_text(path, doc->text()); !written) return util::unexpected(std::move(written.error()));
  report.changed = true;
  return report;
}

json::Value claude_code_hook_status(const fs::path& workspace, const fs::path& executable) {
  const std::string command = hook_command(executable);
  json::Value files = json::Value::array();
  bool installed = false;
  // Looks at each candidate, while install edits just one: an entry in any of them makes
  // "installed" true.
  for (const auto& candidate : settings_candidates(workspace)) {
    if (!posture::files::is_regular_file(candidate)) continue;
    auto settings = read_settings(candidate);
    // A file that gives an error is still listed, with false.
    const bool ours = settings && holds_enforcing_hook(*settings, command);
    installed = installed || ours;
    json::Value file = json::Value::object();
    file["path"] = posture::files::path_text(candidate);
    file["zentu_hooks"] = ours;
    files.push_back(std::move(file));
  }
  json::Value status = json::Value::object();
  status["installed"] = installed;
  status["settings"] = std::move(files);
  return status;
}

}  // namespace zentu::hook::install
