#include "mcp/protect.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "json/edit.hpp"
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

// A remote entry with headers to send: the wrapper has no way to send them,
// so protecting it would cut the server off.
bool sends_headers(const json::Value& entry) {
  const json::Value* headers = member(entry, "headers");
  return headers && !headers->is_null() && !(headers->is_object() && headers->empty());
}

}  // namespace

bool is_read_only(const fs::path& path) {
  const auto mode = util::file::mode_of(path);
  return mode && (*mode & S_IWUSR) == 0;
}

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
  // Edited in place: every byte outside the entries rewritten stays as the
  // user wrote it, numbers no double holds included.
  auto doc = json::TextDocument::read(file.content);
  if (!doc) return util::unexpected("parse " + shown + ": " + doc.error().to_string());
  const json::Value* servers = member(doc->value(), "mcpServers");
  if (!servers || !servers->is_object()) return util::unexpected(shown + ": no mcpServers object found");
  // The configuration is JSON, UTF-8 text: a path that is not text cannot
  // be written into it without naming another file.
  const std::string wrapper_text = wrapper.string();
  if (!util::unicode::is_valid_utf8(wrapper_text))
    return util::unexpected("the wrapper's path " + posture::files::path_text(wrapper) + " is not UTF-8 text");

  ProtectReport report;
  report.backup = backup_path(config).string();
  struct Wrap {
    std::string name;
    json::Value args;
  };
  std::vector<Wrap> wraps;
  for (const auto& [name, entry] : servers->items()) {
    const std::string command = text_member(entry, "command");
    std::optional<json::Value> args;
    if (!already_protected(entry, command)) {
      if (command.empty() && !text_member(entry, "url").empty() && sends_headers(entry)) {
        report.with_headers.push_back(name);
        continue;
      }
      args = wrapped_args(name, entry, command);
    }
    if (!args) {
      report.skipped.push_back(name);
      continue;
    }
    wraps.push_back({name, std::move(*args)});
    report.wrapped.push_back(name);
  }
  if (report.wrapped.empty()) return report;
  // Read-only is the owner's word that the file stays as it is.
  if (is_read_only(config)) return util::unexpected(write_error_text(config, kReadOnly));
  for (auto& w : wraps) {
    const json::Path at = {std::string("mcpServers"), w.name};
    doc->set_member(at, "command", wrapper_text);
    doc->set_member(at, "args", w.args);
    doc->remove_member(at, "url");
    doc->remove_member(at, "type");
  }

  const unsigned mode = util::file::mode_of(config).value_or(0600);
  // Made exclusively: an existing backup is the state before the first
  // protection and stays; a name taken by anything that does not lead to a
  // file (a dangling link, a folder) holds no backup to restore from, so
  // nothing is changed.
  if (auto made = util::file::create_new(backup_path(config), file.content, mode); !made) {
    if (made.error() != std::errc::file_exists)
      return util::unexpected("write backup " + report.backup + ": " + made.error().message());
    if (!posture::files::is_regular_file(backup_path(config)))
      return util::unexpected("write backup " + report.backup + ": not a regular file");
  }
  if (auto written = util::file::replace_through_links(config, doc->text(), mode); !written)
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
  if (is_read_only(config)) return util::unexpected("restore " + config.string() + ": " + std::string(kReadOnly));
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
