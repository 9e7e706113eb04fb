#include "hook/install.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "posture/files.hpp"
#include "util/file.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"

namespace zentu::hook::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHookEvents[] = {"PreToolUse", "PostToolUse"};
constexpr std::string_view kOwnedCommand = "hook claude-code";

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The settings file's bytes; none when there is no file at the path.
util::Result<std::optional<std::string>, std::string> read_bytes(const fs::path& path) {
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

// Keeps the former bytes beside the settings, once: an existing backup is
// never replaced, and nothing is written through a link at its name.
util::Result<void, std::string> make_backup(const fs::path& settings, const fs::path& backup,
                                            const std::string& bytes) {
  auto made = util::file::create_new(backup, bytes, util::file::mode_of(settings).value_or(0600));
  if (made) return {};
  // A backup from an earlier install stays as it is; anything else at the
  // name (a dangling link, a folder) means there is no backup to rely on.
  if (made.error() == std::errc::file_exists && posture::files::is_regular_file(backup)) return {};
  return util::unexpected("backup " + posture::files::path_text(backup) + ": " + made.error().message());
}

json::Value* event_list(json::Value& settings, std::string_view event) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return nullptr;
  auto list = hooks->find(event);
  return list != hooks->end() && list->is_array() ? &*list : nullptr;
}

bool holds_zentu_hook(const json::Value& settings) {
  if (!settings.is_object()) return false;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  for (std::string_view event : kHookEvents) {
    auto list = hooks->find(event);
    if (list != hooks->end() && list->is_array() && std::any_of(list->begin(), list->end(), is_zentu_hook)) return true;
  }
  return false;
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
  return candidates.back();
}

fs::path backup_path(const fs::path& settings) {
  fs::path out = settings;
  out.replace_extension("json.zentu-bak");
  return out;
}

util::Result<json::Value, std::string> read_settings(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return util::unexpected(std::move(bytes.error()));
  return parse_settings(path, *bytes);
}

util::Result<void, std::string> write_settings(const fs::path& path, const json::Value& settings) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::unexpected("create " + posture::files::path_text(dir) + ": " + ec.message());
  std::string text = json::to_pretty(settings);
  text.push_back('\n');
  auto written = util::file::replace_through_links(path, text, util::file::mode_of(path));
  if (!written) return util::unexpected("write " + posture::files::path_text(path) + ": " + written.error());
  return {};
}

std::string hook_command(const fs::path& executable) {
  return util::shell::quote_word(executable.string()) + " " + std::string(kOwnedCommand);
}

bool is_zentu_hook(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto hooks = entry.find("hooks");
  if (hooks == entry.end() || !hooks->is_array()) return false;
  return std::any_of(hooks->begin(), hooks->end(), [](const json::Value& h) {
    if (!h.is_object()) return false;
    auto command = h.find("command");
    return command != h.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(kOwnedCommand) != std::string::npos;
  });
}

bool hook_entry(json::Value& settings, std::string_view event, const fs::path& executable) {
  json::Value& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = json::Value::object();
  if (!hooks.is_object()) return false;
  json::Value& list = hooks[std::string(event)];
  if (list.is_null()) list = json::Value::array();
  if (!list.is_array()) return false;
  if (std::any_of(list.begin(), list.end(), is_zentu_hook)) return false;
  json::Value command = json::Value::object();
  command["command"] = hook_command(executable);
  command["type"] = "command";
  json::Value entry = json::Value::object();
  entry["hooks"] = json::Value::array({std::move(command)});
  entry["matcher"] = "*";
  list.push_back(std::move(entry));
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
  auto settings = parse_settings(path, *bytes);
  if (!settings) return util::unexpected(std::move(settings.error()));
  const std::string shown = posture::files::path_text(path);
  if (!settings->is_object()) return util::unexpected(shown + ": expected a JSON object");
  if (auto hooks = settings->find("hooks"); hooks != settings->end() && !hooks->is_object())
    return util::unexpected(shown + ": expected \"hooks\" to be a JSON object");
  // The settings are JSON, UTF-8 text: a path that is not text cannot be
  // written into them without naming another file.
  if (!util::unicode::is_valid_utf8(executable.string()))
    return util::unexpected("the program's path " + posture::files::path_text(executable) + " is not UTF-8 text");

  if (*bytes) {
    const fs::path backup = backup_path(path);
    if (auto kept = make_backup(path, backup, **bytes); !kept) return util::unexpected(std::move(kept.error()));
    report.backup = backup;
  }
  bool added = false;
  for (std::string_view event : kHookEvents) added = hook_entry(*settings, event, executable) || added;
  if (added) {
    if (auto written = write_settings(path, *settings); !written) return util::unexpected(std::move(written.error()));
  }
  report.changed = added;
  return report;
}

util::Result<HookInstallReport, std::string> uninstall_claude_code(const fs::path& workspace,
                                                                   const std::optional<fs::path>& config) {
  HookInstallReport report;
  report.settings_path = resolve_settings_path(workspace, config);
  const fs::path& path = report.settings_path;
  if (!file_exists(path)) return report;
  auto settings = read_settings(path);
  if (!settings) return util::unexpected(std::move(settings.error()));
  if (!settings->is_object()) return report;

  bool removed = false;
  for (std::string_view event : kHookEvents) {
    json::Value* list = event_list(*settings, event);
    if (!list) continue;
    const auto before = list->size();
    json::Value kept = json::Value::array();
    for (auto& entry : *list)
      if (!is_zentu_hook(entry)) kept.push_back(std::move(entry));
    *list = std::move(kept);
    removed = removed || list->size() != before;
  }
  if (!removed) return report;
  json::Value& hooks = (*settings)["hooks"];
  for (auto it = hooks.begin(); it != hooks.end();) {
    if (it->is_array() && it->empty()) it = hooks.erase(it);
    else ++it;
  }
  if (hooks.empty()) settings->erase("hooks");
  if (auto written = write_settings(path, *settings); !written) return util::unexpected(std::move(written.error()));
  report.changed = true;
  return report;
}

json::Value claude_code_hook_status(const fs::path& workspace) {
  json::Value files = json::Value::array();
  bool installed = false;
  for (const auto& candidate : settings_candidates(workspace)) {
    if (!posture::files::is_regular_file(candidate)) continue;
    auto settings = read_settings(candidate);
    const bool ours = settings && holds_zentu_hook(*settings);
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
