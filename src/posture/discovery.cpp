/*
 * Finds MCP servers in client configuration files, turns each entry into a record and judges the
 * records. Discovery walks a fixed list of paths, parses the files it can read and adds their
 * servers to one shared list, where an earlier entry keeps its place against a later one of the
 * same client and name. Building a record also looks up and hashes the executable. Assessment is a
 * separate step that works from the record, testing raw values but quoting masked ones.
 */
#include "posture/discovery.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "posture/files.hpp"
#include "posture/redact.hpp"
#include "util/unicode.hpp"

namespace zentu::posture::discovery {

using json::member;
using json::text_member;

namespace fs = std::filesystem;

namespace {

// Keeps field borders visible in the hashed launch text: the single argument "a b" and the two
// arguments "a" and "b" give different texts.
constexpr char kUnitSeparator = '\x1f';

struct Candidate {
  std::string_view client;
  fs::path path;
};

// The order decides who wins: workspace files come first, so a workspace entry for "cursor" hides
// a home entry of the same name. Without a usable HOME, the workspace files are the whole list.
std::vector<Candidate> candidates(const fs::path& workspace) {
  std::vector<Candidate> c = {
      {"claude-code", workspace / ".mcp.json"},
      {"cursor", workspace / ".cursor" / "mcp.json"},
      {"vscode", workspace / ".vscode" / "mcp.json"},
  };
  if (auto home_text = files::env_nonempty_text("HOME")) {
    const fs::path home(*home_text);
    const fs::path cline_tail = fs::path(kClineExtensionDir) / "settings" / "cline_mcp_settings.json";
    c.push_back({"claude-code", home / ".claude.json"});
    c.push_back({"cursor", home / ".cursor" / "mcp.json"});
    c.push_back({"continue", home / ".continue" / "config.json"});
    // The macOS and Linux locations are both tried on either platform; a missing file is simply
    // passed over.
    c.push_back({"cline", home / "Library" / "Application Support" / "Code" / "User" / "globalStorage" / cline_tail});
    c.push_back({"cline", home / ".config" / "Code" / "User" / "globalStorage" / cline_tail});
  }
  return c;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The executable `command` names: an absolute path as it stands, else the
// first PATH element that holds it.
std::optional<fs::path> resolve_executable(const std::string& command) {
  if (command.empty()) return std::nullopt;
  if (command.front() == '/' && files::is_regular_file(command)) return fs::path(command);
  const char* path_var = std::getenv("PATH");
  // PATH is used as text here, so a value that is not valid UTF-8 counts as no PATH.
  if (!path_var || !util::unicode::is_valid_utf8(path_var)) return std::nullopt;
  std::string_view rest = path_var;
  for (;;) {
    // Without a further colon, substr takes all that is left, so the last element is still tried
    // before the search gives up. For "/usr/bin:/bin" and "npx" the tries are /usr/bin/npx, then
    // /bin/npx.
    const std::size_t colon = rest.find(':');
    // Joining with an absolute command gives the command itself.
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / command;
    if (files::is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

McpServerRecord make_record(const std::string& name, const json::Value& entry, std::string_view client,
                            const fs::path& source) {
  // The record holds raw values; masking is left to whoever shows them, because the digests must
  // come from the real text.
  McpServerRecord r;
  r.name = name;
  r.client = std::string(client);
  r.source_path = files::path_text(source);
  r.command = text_member(entry, "command");
  // Items that are not strings are dropped, so positions in args can differ from those in the
  // file.
  if (const json::Value* a = member(entry, "args"); a && a->is_array())
    for (const auto& e : *a)
      if (e.is_string()) r.args.push_back(e.get<std::string>());
  r.url = text_member(entry, "url");
  // A URL decides the transport, even when a command is given too. With a URL, "type" matters just
  // for the exact text "sse"; other values or none mean http.
  if (r.url.empty()) r.transport = "stdio";
  else if (const json::Value* t = member(entry, "type");
           t && t->is_string() && t->get_ref<const std::string&>() == "sse")
    r.transport = "sse";
  else r.transport = "http";
  // Names are kept and values left behind, so a configured secret does not enter the record
  // through env.
  if (const json::Value* env = member(entry, "env"); env && env->is_object())
    for (const auto& [k, _] : env->items()) r.env_keys.push_back(k);
  // Both fields stay empty when nothing is found, which assess_server reports. A file that is
  // found but cannot be hashed has a path and an empty digest.
  if (auto exe = resolve_executable(r.command)) {
    r.executable_path = files::path_text(*exe);
    r.executable_digest = files::digest_file(*exe);
  }

  // Command npx, arguments -y and pkg, no URL and variables A and B give npx, -y, pkg, an empty
  // field and "A,B", with the separator between them. Changing this layout would change the
  // digests of servers that did not change. A new environment value leaves the digest as it is, a
  // new variable name does not.
  std::string launch = r.command;
  launch.push_back(kUnitSeparator);
  launch += join(r.args, std::string_view(&kUnitSeparator, 1));
  launch.push_back(kUnitSeparator);
  launch += r.url;
  launch.push_back(kUnitSeparator);
  launch += join(r.env_keys, ",");
  r.config_digest = short_sha256(launch);

  bool wrap_arg = false;
  for (const auto& a : r.args) wrap_arg = wrap_arg || a == "mcp-wrap";
  r.is_protected = r.command.find("zentu") != std::string::npos && wrap_arg;
  return r;
}

bool is_local_url(std::string_view url) {
  return url.find("127.0.0.1") != std::string_view::npos || url.find("localhost") != std::string_view::npos;
}

// "/usr/local/bin/npx" gives "npx"; a command without a slash is returned whole.
std::string_view base_name(std::string_view command) {
  const std::size_t slash = command.rfind('/');
  return slash == std::string_view::npos ? command : command.substr(slash + 1);
}

bool is_version_pin(std::string_view arg) {
  return (arg.find('@') != std::string_view::npos && arg.front() != '@') || arg.find("==") != std::string_view::npos;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto e : set)
    if (s == e) return true;
  return false;
}

}  // namespace

void server_record(const json::Value& doc, std::string_view client, const fs::path& source,
                   std::vector<McpServerRecord>& records, std::string_view servers_member) {
  const json::Value* servers = member(doc, servers_member);
  if (!servers || !servers->is_object()) return;
  for (const auto& [name, entry] : servers->items()) {
    bool seen = false;
    // Checked before make_record, so a duplicate costs no PATH search or file hashing. The list
    // also holds records from earlier files, which is what makes the order of calls matter.
    for (const auto& r : records) seen = seen || (r.client == client && r.name == name);
    if (!seen) records.push_back(make_record(name, entry, client, source));
  }
}

std::vector<McpServerRecord> discover_mcp_servers(const fs::path& workspace) {
  std::vector<McpServerRecord> records;
  for (const auto& c : candidates(workspace)) {
    auto file = files::read_regular(c.path);
    // One bad file must not stop the scan: an unreadable or unparsable one is left out and the
    // next is tried.
    if (file.status != files::ReadStatus::Ok) continue;
    auto doc = json::parse(file.content);
    if (!doc) continue;
    // VS Code writes its servers under "servers".
    if (c.client == "vscode") server_record(*doc, c.client, c.path, records, "servers");
    server_record(*doc, c.client, c.path, records);
    // Per-project tables come after the file's top-level servers, so a top-level entry wins over a
    // project's entry of the same name. The project key is not recorded.
    if (const json::Value* projects = member(*doc, "projects"); projects && projects->is_object())
      for (const auto& [_, project] : projects->items()) server_record(project, c.client, c.path, records);
  }
  return records;
}

std::vector<Finding> assess_server(const McpServerRecord& r) {
  std::vector<Finding> out;
  if (r.is_protected) return out;
  const std::string subject = r.client + ":" + r.name;
  auto add = [&](Severity s, std::string_view code, std::string detail) {
    out.push_back(Finding{s, std::string(code), subject, std::move(detail)});
  };
  // Rules below test r.args and quote shown_args at the same index, so masking has to keep one
  // shown argument for each raw one.
  const redact::Launch shown = redact::launch(r.command, r.args);
  const std::vector<std::string>& shown_args = shown.args;
  const std::string shown_url = redact::url(r.url);

  for (const auto& key : r.env_keys)
    if (redact::is_credential_name(key))
      add(Severity::Warn, "MCP_INLINE_SECRET",
          "env var '" + key + "' is configured inline in " + r.source_path +
              " — any process reading that file sees the credential");

  const bool local = is_local_url(r.url);
  const bool plaintext = r.url.size() >= 7 && r.url.starts_with("http://") && !local;
  if (plaintext) add(Severity::Critical, "MCP_PLAINTEXT_URL", "remote MCP server over plaintext http: " + shown_url);
  if (!r.url.empty() && !local && !plaintext)
    add(Severity::Info, "MCP_REMOTE_SERVER",
        "remote MCP server " + shown_url + " — tool descriptions enter model context from an external origin");

  const std::string_view base = base_name(r.command);
  static constexpr std::array<std::string_view, 4> kRunners = {"npx", "uvx", "bunx", "pipx"};
  if (!r.command.empty() && one_of(base, kRunners)) {
    bool pinned = false;
    for (const auto& a : r.args) pinned = pinned || is_version_pin(a);
    if (!pinned)
      add(Severity::Warn, "MCP_UNPINNED_PACKAGE",
          "'" + std::string(base) + " " + join(shown_args, " ") +
              "' launches an unpinned package — a malicious release becomes code execution on next start "
              "(rug-pull surface)");
  }

  static constexpr std::array<std::string_view, 3> kShells = {"sh", "zsh", "bash"};
  if (!r.command.empty() && one_of(base, kShells)) {
    bool dash_c = false;
    for (const auto& a : r.args) dash_c = dash_c || a == "-c";
    if (dash_c)
      add(Severity::Warn, "MCP_SHELL_WRAPPER",
          "server launched through 'sh -c' — actual executable is opaque to inventory");
  }

  static constexpr std::array<std::string_view, 3> kBroad = {"/", "~", "$HOME"};
  static constexpr std::array<std::string_view, 7> kCredentialPaths = {".ssh",        "id_rsa", ".aws",  ".env",
                                                                       "credentials", ".gnupg", ".netrc"};
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    const std::string& a = r.args[i];
    // Matches the whole argument, so "/" is reported here and "/tmp" is not.
    if (one_of(std::string_view(a), kBroad))
      add(Severity::Critical, "MCP_BROAD_FS",
          "server argument grants access to '" + shown_args[i] + "' (entire filesystem/home)");
    // The fragments are lower case, so the argument is lowered to match ".SSH" as well.
    const std::string lower = util::unicode::ascii_lower(a);
    for (auto frag : kCredentialPaths) {
      if (lower.find(frag) != std::string::npos) {
        add(Severity::Critical, "MCP_CREDENTIAL_PATH",
            "server argument references a credential path: '" + shown_args[i] + "'");
        // One finding per argument is enough: "/home/u/.ssh/id_rsa" holds two fragments but is
        // reported once, for ".ssh".
        break;
      }
    }
  }

  // A server given by URL alone has no command, so there is nothing to resolve.
  if (!r.command.empty() && r.executable_path.empty())
    add(Severity::Info, "MCP_EXEC_UNRESOLVED",
        "command '" + shown.command + "' not found on PATH — executable digest unavailable");
  return out;
}

}  // namespace zentu::posture::discovery
