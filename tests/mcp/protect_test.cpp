// Protection of MCP client configurations: which entries are wrapped and how,
// the file written, the one-time backup, links and modes, and restoring.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "json/json.hpp"
#include "mcp/protect.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::protect {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The tests only look for this path as text in the rewritten entries; none of them creates or runs
// the file.
const fs::path kWrapper = "/opt/zentu/bin/zentu-proxy";

// Binary mode matters, because several tests compare files byte for byte, line endings included.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next call reads it. An existing file is emptied first but keeps its mode.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// stat follows links, so for a linked configuration this is the mode of the real file. The mask
// keeps the permission bits and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process umask for one test and puts the former one back.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  // Running in the destructor, this also happens when a failed ASSERT leaves the test early. The
  // mask belongs to the whole process, so later tests would otherwise inherit it.
  ~Umask() { ::umask(old); }
  mode_t old;
};

class Protect : public ::testing::Test {
 protected:
  // The folder must be declared first, because members are initialised in order and both paths are
  // built from it.
  test::TempDir dir{"zentu-protect"};
  fs::path config = dir.path() / ".mcp.json";
  // The backup takes the configuration's full name plus a suffix and lies in the same folder.
  fs::path backup = dir.path() / ".mcp.json.zentu-backup";
};

// A non-empty text command is wrapped as a launched server. Failing that, a non-empty url is
// wrapped as a remote one. An entry with neither, one that is no object and one already wrapped
// are left alone.
TEST_F(Protect, EachKindOfEntry) {
  const std::string before = R"({"mcpServers": {
    "launched": {"command": "npx", "args": ["-y", 3, "srv", null, "/tmp"], "env": {"K": "v"}, "type": "stdio"},
    "remote": {"url": "https://h/mcp", "type": "http", "headers": {}},
    "authed": {"url": "https://a/mcp", "type": "http", "headers": {"Authorization": "Bearer t"}},
    "launched-headers": {"command": "srv", "headers": {"a": "b"}},
    "empty": {},
    "text": "npx srv",
    "list": [],
    "ours": {"command": "/usr/local/bin/zentu-proxy", "args": ["mcp-wrap", "--name", "ours", "--", "x"]},
    "ours-no-wrap": {"command": "/usr/local/bin/zentu-proxy", "args": ["serve"]},
    "other-wrapper": {"command": "/usr/bin/proxy", "args": ["mcp-wrap", "--", "x"]},
    "blank-command": {"command": "", "url": "https://b/mcp", "args": ["dropped"]},
    "numeric-command": {"command": 7, "url": "https://n/mcp"},
    "both": {"command": "srv", "url": "https://u", "args": "not-a-list"},
    "nothing-usable": {"command": "", "url": "", "args": ["a"]}
  }})";
  put(config, before);
  auto report = protect(config, kWrapper);
  ASSERT_TRUE(report) << report.error();
  // The names come back sorted, not in file order: blank-command is first here, though launched is
  // first in the file.
  EXPECT_EQ(report->wrapped, (Names{"blank-command", "both", "launched", "launched-headers", "numeric-command",
                                    "other-wrapper", "ours-no-wrap", "remote"}));
  // Of these only ours has a usable command, and it is skipped because it already runs the wrapper
  // with mcp-wrap as its first argument.
  EXPECT_EQ(report->skipped, (Names{"empty", "list", "nothing-usable", "ours", "text"}));
  // The wrapper cannot send a remote server's headers: such an entry stays.
  EXPECT_EQ(report->with_headers, Names{"authed"});
  EXPECT_EQ(report->backup, backup.string());

  const json::Value after = js(slurp(config));
  const json::Value former = js(before);
  struct Row {
    const char* name;
    const char* entry;  // the entry as written; null: unchanged
  };
  // The former command and its text arguments follow the double dash; the 3 and the null in
  // launched are dropped. The url and type members go, while env and headers stay. An entry counts
  // as ours only with both the file name zentu-proxy and mcp-wrap first, so ours-no-wrap and
  // other-wrapper are each wrapped whole. In both, the command wins over the url, and args that
  // are no list add nothing.
  const Row rows[] = {
      {"launched",
       R"({"command": "/opt/zentu/bin/zentu-proxy", "env": {"K": "v"},
           "args": ["mcp-wrap", "--name", "launched", "--", "npx", "-y", "srv", "/tmp"]})"},
      {"remote",
       R"({"command": "/opt/zentu/bin/zentu-proxy", "headers": {},
           "args": ["mcp-wrap", "--name", "remote", "--url", "https://h/mcp"]})"},
      {"launched-headers",
       R"({"command": "/opt/zentu/bin/zentu-proxy", "headers": {"a": "b"},
           "args": ["mcp-wrap", "--name", "launched-headers", "--", "srv"]})"},
      {"authed", nullptr},
      {"ours-no-wrap",
       R"({"command": "/opt/zentu/bin/zentu-proxy",
           "args": ["mcp-wrap", "--name", "ours-no-wrap", "--", "/usr/local/bin/zentu-proxy", "serve"]})"},
      {"other-wrapper",
       R"({"command": "/opt/zentu/bin/zentu-proxy",
           "args": ["mcp-wrap", "--name", "other-wrapper", "--", "/usr/bin/proxy", "mcp-wrap", "--", "x"]})"},
      {"blank-command",
       R"({"command": "/opt/zentu/bin/zentu-proxy", "args": ["mcp-wrap", "--name", "blank-command", "--url",
           "https://b/mcp"]})"},
      {"numeric-command",
       R"({"command": "/opt/zentu/bin/zentu-proxy", "args": ["mcp-wrap", "--name", "numeric-command", "--url",
           "https://n/mcp"]})"},
      {"both", R"({"command": "/opt/zentu/bin/zentu-proxy", "args": ["mcp-wrap", "--name", "both", "--", "srv"]})"},
      {"empty", nullptr},
      {"text", nullptr},
      {"list", nullptr},
      {"ours", nullptr},
      {"nothing-usable", nullptr},
  };
  for (const auto& r : rows) {
    // A row without a text is compared with the entry as it was before the call.
    const json::Value want = r.entry ? js(r.entry) : former["mcpServers"][r.name];
    EXPECT_EQ(after["mcpServers"][r.name], want) << r.name;
  }
  // Equal counts show that no entry was lost or added and that each of the 14 has a row.
  EXPECT_EQ(after["mcpServers"].size(), std::size(rows));
}

// Only the rewritten entries' own members change: member order, layout and
// numbers no double holds keep their bytes, inside those entries too.
TEST_F(Protect, KeepsEveryByteOutsideTheMembersItRewrites) {
  // Reading this into doubles and writing it back would change it: 2.50 would lose its zero,
  // 1e-400 would become 0, and -9223372036854775809 is one below the smallest 64-bit integer.
  put(config,
      "{\n"
      "    \"zeta\": [1, 2.50, {\"y\": null, \"x\": \"\xC3\xA9\"}],\n"
      "    \"big\": 123456789012345678901234567890,\n"
      "    \"mcpServers\": {\n"
      "        \"b\": {\"url\": \"u\", \"timeout\": 1e-400, \"type\": \"http\"},\n"
      "        \"k\": {\n"
      "            \"command\": \"srv\",\n"
      "            \"args\": [\"-v\"],\n"
      "            \"env\": {\"N\": -9223372036854775809}\n"
      "        }\n"
      "    },\n"
      "    \"alpha\": true\n"
      "}\n");
  auto report = protect(config, kWrapper);
  ASSERT_TRUE(report) << report.error();
  // In b the url and type are cut out and the new members appended on the same line, so timeout
  // now comes first. In k the command and args already exist, so they are replaced where they
  // stand, with one argument per line to suit the layout around them.
  EXPECT_EQ(slurp(config),
            "{\n"
            "    \"zeta\": [1, 2.50, {\"y\": null, \"x\": \"\xC3\xA9\"}],\n"
            "    \"big\": 123456789012345678901234567890,\n"
            "    \"mcpServers\": {\n"
            "        \"b\": {\"timeout\": 1e-400, \"command\": \"/opt/zentu/bin/zentu-proxy\", "
            "\"args\": [\"mcp-wrap\",\"--name\",\"b\",\"--url\",\"u\"]},\n"
            "        \"k\": {\n"
            "            \"command\": \"/opt/zentu/bin/zentu-proxy\",\n"
            "            \"args\": [\n"
            "                \"mcp-wrap\",\n"
            "                \"--name\",\n"
            "                \"k\",\n"
            "                \"--\",\n"
            "                \"srv\",\n"
            "                \"-v\"\n"
            "            ],\n"
            "            \"env\": {\"N\": -9223372036854775809}\n"
            "        }\n"
            "    },\n"
            "    \"alpha\": true\n"
            "}\n");
}

// Which of two values a client takes for a repeated key is its own choice:
// the file is refused, naming the key, and nothing is written.
TEST_F(Protect, ARepeatedKeyIsRefusedByName) {
  const std::string text = "{\"mcpServers\": {\"a\": {\"command\": \"srv\"},\n \"a\": {\"command\": \"other\"}}}";
  put(config, text);
  auto r = protect(config, kWrapper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "parse " + config.string() + ": duplicate key `a` at line 2 column 2");
  EXPECT_EQ(slurp(config), text);
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Protect, BackupIsTheFirstStateAndUnprotectRestoresIt) {
  // The odd spacing and the CRLF ending would not survive parsing and writing again, so only a
  // byte copy can pass the checks below.
  const std::string original = "{ \"mcpServers\" : {\"a\": {\"command\": \"srv\"}} }\r\n";
  put(config, original);
  ASSERT_TRUE(protect(config, kWrapper));
  EXPECT_EQ(slurp(backup), original);

  // Protected again with a new entry: the new one is wrapped, the first
  // backup stays.
  json::Value doc = js(slurp(config));
  // The new entry is added to the wrapped file, as a user might do between two runs. Writing it
  // back also changes the layout, which must not matter.
  doc["mcpServers"]["b"] = js(R"({"url": "https://b"})");
  put(config, json::to_pretty(doc));
  auto again = protect(config, kWrapper);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->wrapped, Names{"b"});
  EXPECT_EQ(again->skipped, Names{"a"});
  // A backup taken now would hold the wrapped form of a, and the state before protection would be
  // lost.
  EXPECT_EQ(slurp(backup), original);

  // Nothing left to wrap: neither file is written.
  const std::string protected_text = slurp(config);
  // The time shows a rewrite that would leave the same bytes.
  const auto stamp = fs::last_write_time(config);
  auto nothing = protect(config, kWrapper);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->wrapped.empty());
  EXPECT_EQ(nothing->skipped, (Names{"a", "b"}));
  EXPECT_EQ(slurp(config), protected_text);
  EXPECT_EQ(fs::last_write_time(config), stamp);

  ASSERT_TRUE(unprotect(config));
  // The whole file goes back to its first state, so b, which was added after the backup, is gone
  // as well.
  EXPECT_EQ(slurp(config), original);
  EXPECT_FALSE(fs::exists(backup));

  // The first unprotect used up the backup. A second one is an error and leaves the restored file
  // alone.
  auto none = unprotect(config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no backup found at " + backup.string() + " \xE2\x80\x94 nothing to restore");
  EXPECT_EQ(slurp(config), original);
}

// One entry has nothing to launch and the other is already wrapped; its command has no folder, so
// the file name alone is enough to know it. Having nothing to do is a success, not an error.
TEST_F(Protect, NothingToWrapWritesNoBackup) {
  put(config, R"({"mcpServers": {"a": {}, "b": {"command": "zentu-proxy", "args": ["mcp-wrap"]}}})");
  auto report = protect(config, kWrapper);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->wrapped.empty());
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Protect, FailuresChangeNothing) {
  struct Case {
    const char* content;  // null: no file
    std::string error;
  };
  const std::string p = config.string();
  // Positions count from 1: the cut-off text is 16 characters long, and the stray x is character
  // 20. For the bad byte only the start of the message is fixed.
  const Case cases[] = {
      {nullptr, "read " + p + ": No such file or directory"},
      {"{\"mcpServers\": {", "parse " + p + ": EOF while parsing an object at line 1 column 16"},
      {"{\"mcpServers\": {}} x", "parse " + p + ": trailing characters at line 1 column 20"},
      {"\xFF{}", "parse " + p + ": "},
      {"{}", p + ": no mcpServers object found"},
      {"{\"mcpServers\": []}", p + ": no mcpServers object found"},
      {"{\"mcpServers\": null}", p + ": no mcpServers object found"},
      {"[{\"mcpServers\": {}}]", p + ": no mcpServers object found"},
  };
  for (const auto& c : cases) {
    // The last case's file must go first, or the case without content would find it.
    fs::remove(config);
    if (c.content) put(config, c.content);
    const std::string shown = c.content ? c.content : "(no file)";
    auto r = protect(config, kWrapper);
    ASSERT_FALSE(r) << shown;
    // Only the beginning is compared, so a case may leave the rest of the message open.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << shown;
    if (c.content) {
      EXPECT_EQ(slurp(config), c.content);
    }
    // symlink_status does not follow links, so even a link to nothing at the backup's name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
  }

  // A folder at the configuration's name is not read.
  fs::remove(config);
  fs::create_directory(config);
  auto folder = protect(config, kWrapper);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + p + ": not a regular file");
  fs::remove(config);

  // The wrapper's path goes into JSON text, so it must be text.
  put(config, R"({"mcpServers": {"a": {"command": "srv"}}})");
  // The byte FF cannot occur in UTF-8. The path is refused before the backup is written, as the
  // last check shows.
  auto bad_path = protect(config, fs::path("/opt/\xFFzentu"));
  ASSERT_FALSE(bad_path);
  EXPECT_NE(bad_path.error().find("is not UTF-8 text"), std::string::npos) << bad_path.error();
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Protect, LinksAreFollowedAndModesKept) {
  // The configuration is a chain of two links to a file in another folder,
  // the last one relative.
  const fs::path real_dir = dir.path() / "dotfiles";
  fs::create_directory(real_dir);
  const fs::path real = real_dir / "mcp.json";
  const std::string original = R"({"mcpServers": {"a": {"command": "srv"}}})";
  put(real, original);
  // A relative target is resolved from the link's own folder, here dotfiles, and not from the
  // folder of the configuration or of the process.
  fs::create_symlink("mcp.json", real_dir / "link.json");
  fs::create_symlink(real_dir / "link.json", config);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);

  Umask umask(077);  // the rewrite must not take the group's read right away
  ASSERT_TRUE(protect(config, kWrapper));
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_TRUE(fs::is_symlink(real_dir / "link.json"));
  EXPECT_NE(slurp(real).find("mcp-wrap"), std::string::npos);
  // Under this mask a newly created file could have 0600 at most, so keeping 0640 takes an
  // explicit change of mode.
  EXPECT_EQ(mode_of(real), 0640u);
  // The backup sits beside the name the caller gave, with the mode the
  // configuration had, less the umask: it never grants more.
  EXPECT_EQ(slurp(backup), original);
  EXPECT_FALSE(fs::is_symlink(backup));
  // 0640 without the bits in 077 is 0600.
  EXPECT_EQ(mode_of(backup), 0600u);

  // The mode is changed after protecting, so the last check can tell the file's present mode from
  // the former 0640 and from the backup's 0600.
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  ASSERT_TRUE(unprotect(config));
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(slurp(real), original);
  EXPECT_EQ(mode_of(real), 0604u);
}

TEST_F(Protect, UnprotectRecreatesARemovedConfiguration) {
  const std::string original = R"({"mcpServers": {"a": {"command": "srv"}}})";
  put(config, original);
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  ASSERT_TRUE(protect(config, kWrapper));
  fs::remove(config);
  // With no mask in force, a file created with default bits would be open to everyone, so 0600 can
  // only have come from the backup.
  Umask umask(0);
  ASSERT_TRUE(unprotect(config));
  EXPECT_EQ(slurp(config), original);
  EXPECT_EQ(mode_of(config), 0600u);
}

TEST_F(Protect, ABackupNameTakenByADanglingLinkStopsProtection) {
  const std::string original = R"({"mcpServers": {"a": {"command": "srv"}}})";
  put(config, original);
  const fs::path elsewhere = dir.path() / "planted";
  // A check that follows links would find nothing at this name, and a plain write would then
  // create the file the link points to.
  fs::create_symlink(elsewhere, backup);
  auto r = protect(config, kWrapper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write backup " + backup.string() + ": not a regular file");
  EXPECT_EQ(slurp(config), original);
  // Nothing was written through the link.
  EXPECT_FALSE(fs::exists(elsewhere));

  // Nor does a folder at that name, which holds no backup to restore from.
  fs::remove(backup);
  fs::create_directory(backup);
  r = protect(config, kWrapper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write backup " + backup.string() + ": not a regular file");
  EXPECT_EQ(slurp(config), original);
  fs::remove(backup);

  // A backup that is a file stays as it is, whatever it holds.
  put(backup, "older state");
  ASSERT_TRUE(protect(config, kWrapper));
  // An existing backup is neither parsed nor compared with the configuration, and unprotect then
  // restores it word for word.
  EXPECT_EQ(slurp(backup), "older state");
  ASSERT_TRUE(unprotect(config));
  EXPECT_EQ(slurp(config), "older state");
}

// Read-only is the owner's word: neither protect nor unprotect rewrites it.
TEST_F(Protect, AReadOnlyConfigurationIsNeverRewritten) {
  const std::string original = R"({"mcpServers": {"a": {"command": "srv"}}})";
  put(config, original);
  // Replacing a file by renaming needs write permission on the folder only, so the file's own mode
  // would not stop a rewrite. It has to be checked.
  ASSERT_EQ(::chmod(config.c_str(), 0444), 0);
  auto r = protect(config, kWrapper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + config.string() + ": the file is read-only");
  EXPECT_EQ(slurp(config), original);
  // The refusal comes before the backup, so a failed call leaves nothing behind.
  EXPECT_FALSE(fs::exists(backup));

  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  ASSERT_TRUE(protect(config, kWrapper));
  const std::string wrapped = slurp(config);
  ASSERT_EQ(::chmod(config.c_str(), 0400), 0);
  auto restore = unprotect(config);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), "restore " + config.string() + ": the file is read-only");
  EXPECT_EQ(slurp(config), wrapped);
  // The backup survives the refusal, so unprotect can be run again once the file is writable.
  EXPECT_TRUE(fs::exists(backup));
}

TEST(ProtectCandidates, WorkspaceFirstThenHome) {
  test::EnvGuard env;
  const fs::path ws = "/w";
  env.set("HOME", "/h");
  // The paths are listed whether or not they exist; these two folders are made up. The home folder
  // adds only its .cursor file.
  EXPECT_EQ(default_config_candidates(ws), (std::vector<fs::path>{"/w/.cursor/mcp.json", "/w/.mcp.json",
                                                                  "/w/.vscode/mcp.json", "/h/.cursor/mcp.json"}));
  env.set("HOME", "");
  // An empty HOME counts as unset. Otherwise the fourth path would start at the root folder.
  EXPECT_EQ(default_config_candidates(ws).size(), 3u);
  env.unset("HOME");
  EXPECT_EQ(default_config_candidates(ws),
            (std::vector<fs::path>{"/w/.cursor/mcp.json", "/w/.mcp.json", "/w/.vscode/mcp.json"}));
  EXPECT_EQ(write_error_text("/a b", "disk full"), "write /a b: disk full");
}

}  // namespace
}  // namespace zentu::mcp::protect
