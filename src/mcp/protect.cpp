#include "mcp/protect.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "json/json.hpp"
#include "posture/files.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp::protect {

using json::member;
using json::text_member;

namespace fs = std::filesystem;

namespace {

// Started through the wrapper already: "mcp-wrap" among the arguments of a
// program whose path names the product.
bool already_protected(const json::Value& entry, const std::string& command) {
  if (command.find("zentu") == std::string::npos) return false;
  const json::Value* args = member(entry, "args");
  if (!args || !args->is_array()) return false;
  for (const auto& a : *args)
    if (a.is_string() && a.get_ref<const std::string&>() == "mcp-wrap") return true;
  return false;
}

// The wrapper's arguments for `entry`; none when the entry has neither a
// command nor a URL to hand over.
std::optional<json::Value> wrapped_args(const std::string& name, const json::Value& entry, const std::string& command) {
  json::Value args = json::Value::array({"mcp-wrap", "--name", name});
  if (!command.empty()) {
    args.push_back("--");
    args.push_back(command);
    if (const json::Value* former = member(entry, "args"); former && former->is_array())
      for (const auto& a : *former)
        if (a.is_string()) args.push_back(a);
    return args;
  }
  std::string url = text_member(entry, "url");
  if (url.empty()) return std::nullopt;
  args.push_back("--url");
  args.push_back(std::move(url));
  return args;
}

}  // namespace

std::vector<fs::path> default_config_candidates(const fs::path& workspace) {
  std::vector<fs::path> out = {workspace / ".cursor" / "mcp.json", workspace / ".mcp.json",
                               workspace / ".vscode" / "mcp.json"};
  // An empty HOME would name the current directory, which is no home.
  if (const char* home = std::getenv("HOME"); home && *home) out.push_back(fs::path(home) / ".cursor" / "mcp.json");
  return out;
}

fs::path backup_path(const fs::path& config) { return fs::path(config.native() + std::string(kBackupSuffix)); }

std::string write_error_text(const fs::path& path, std::string_view error) {
  return "write " + path.string() + ": " + std::string(error);
}

util::Result<ProtectReport, std::string> protect(const fs::path& config, const fs::path& wrapper) {
  const std::string shown = config.string();
  auto file = posture::files::read_regular(config);
  if (file.status != posture::files::ReadStatus::Ok) return util::unexpected("read " + shown + ": " + file.error);
  auto doc = json::parse(file.content);
  if (!doc) return util::unexpected("parse " + shown + ": " + doc.error().to_string());
  if (!doc->is_object() || !doc->contains("mcpServers") || !(*doc)["mcpServers"].is_object())
    return util::unexpected(shown + ": no mcpServers object found");
  // The configuration is JSON, UTF-8 text: a path that is not text cannot
  // be written into it without naming another file.
  const std::string wrapper_text = wrapper.string();
  if (!util::unicode::is_valid_utf8(wrapper_text))
    return util::unexpected("the wrapper's path " + posture::files::path_text(wrapper) + " is not UTF-8 text");

  ProtectReport report;
  report.backup = backup_path(config).string();
  for (auto& [name, entry] : (*doc)["mcpServers"].items()) {
    const std::string command = text_member(entry, "command");
    std::optional<json::Value> args;
    if (!already_protected(entry, command)) args = wrapped_args(name, entry, command);
    if (!args) {
      report.skipped.push_back(name);
      continue;
    }
    entry["command"] = wrapper_text;
    entry["args"] = std::move(*args);
    entry.erase("url");
    entry.erase("type");
    report.wrapped.push_back(name);
  }
  if (report.wrapped.empty()) return report;

  const unsigned mode = util::file::mode_of(config).value_or(0600);
  // Made exclusively: an existing backup is the state before the first
  // protection and stays; a name taken by anything that does not lead to a
  // file (a dangling link) would swallow the copy, so nothing is changed.
  if (auto made = util::file::create_new(backup_path(config), file.content, mode); !made) {
    std::error_code ec;
    if (made.error() != std::errc::file_exists || !fs::exists(backup_path(config), ec))
      return util::unexpected("write backup " + report.backup + ": " + made.error().message());
  }
  if (auto written = util::file::replace_through_links(config, json::to_pretty(*doc), mode); !written)
    return util::unexpected(write_error_text(config, written.error()));
  return report;
}

util::Result<void, std::string> unprotect(const fs::path& config) {
  const fs::path backup = backup_path(config);
  const std::string backup_text = backup.string();
  if (struct stat st{}; ::stat(backup.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return util::unexpected("no backup found at " + backup_text + " \xE2\x80\x94 nothing to restore");
  auto saved = posture::files::read_regular(backup);
  if (saved.status != posture::files::ReadStatus::Ok)
    return util::unexpected("read backup " + backup_text + ": " + saved.error);
  // A configuration removed since keeps the mode it had, which its backup
  // was given.
  const unsigned mode = util::file::mode_of(config).value_or(util::file::mode_of(backup).value_or(0600));
  if (auto written = util::file::replace_through_links(config, saved.content, mode); !written)
    return util::unexpected("restore " + config.string() + ": " + written.error());
  std::error_code ec;
  fs::remove(backup, ec);
  if (ec) return util::unexpected("remove backup " + backup_text + ": " + ec.message());
  return {};
}

}  // namespace zentu::mcp::protect
