// The settings installer on real files: which file it picks, what it adds
// and removes, the one-time backup, and what it leaves alone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hook/install.hpp"
#include "json/json.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zentu::hook::install {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened yields an
// empty string instead of an exception, so a check against non-empty text then fails by itself.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first, because an output stream creates a file but not its directories.
// Existing content is truncated, and the temporary stream closes at the end of its statement, so
// the text is on file before the installer runs.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Text that does not parse is recorded as a failure with its path, and an empty value comes back,
// so the caller's own checks still run and no empty result is dereferenced.
json::Value read_json(const fs::path& p) {
  auto v = json::parse(slurp(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : json::Value();
}

// No test creates this program. The installer gets the path only to build and compare command
// strings, so it must agree with the path spelled out in kEntry and in the JSON literals below.
const fs::path kExe = "/opt/zentu/bin/zentu-proxy";

// The entry the installer adds for kExe, as it is written.
constexpr const char* kEntry =
    R"({"hooks":[{"command":"/opt/zentu/bin/zentu-proxy hook claude-code","type":"command"}],"matcher":"*"})";

// Gives each test its own folder tree with a home and a workspace. The three settings paths are
// only computed here; a test creates those it wants found, so which files exist decides which one
// the installer picks.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home settings file is looked up under HOME, so this keeps the tests away from the real
    // settings of whoever runs them.
    env_.set("HOME", home_.string());
    // Only the workspace is made. The home folder does not exist yet, so an install that falls
    // back to it has to create the directories as well.
    fs::create_directories(ws_);
  }
  test::EnvGuard env_;
  test::TempDir root_{"zentu-hook-install"};
  // Members are initialised in the order they are declared: these paths need root_, and the
  // settings paths below need these two, so the order must stay.
  fs::path home_ = root_.path() / "home", ws_ = root_.path() / "ws";
  fs::path local_ = ws_ / ".claude" / "settings.local.json", project_ = ws_ / ".claude" / "settings.json",
           user_ = home_ / ".claude" / "settings.json";
};

TEST_F(Installer, WithoutSettingsTheHomeFileIsWrittenWithBothEntries) {
  // With std::nullopt the installer chooses the file itself; a path in this place names the file
  // to use.
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->settings_path, user_);
  // There were no earlier bytes to save, so no backup is reported, and the last check finds none
  // on disk.
  EXPECT_FALSE(r->backup);
  EXPECT_TRUE(r->changed);
  const std::string entry = json::to_pretty(*json::parse(kEntry));
  // Inserts the padding after each line break, searching on from the next character so that the
  // same break is not found twice. The first line gets none, because the expected text already
  // puts six spaces before it.
  auto indent = [](std::string text, const std::string& by) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      text.insert(at + 1, by);
    return text;
  };
  // Fixes the whole layout of a new file: two-space indent, PostToolUse before PreToolUse and one
  // final line break.
  EXPECT_EQ(slurp(user_), "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      " + indent(entry, "      ") +
                              "\n    ],\n    \"PreToolUse\": [\n      " + indent(entry, "      ") +
                              "\n    ]\n  }\n}\n");
  EXPECT_FALSE(fs::exists(backup_path(user_)));
}

TEST_F(Installer, TheFirstExistingCandidateGetsTheHooksAndABackupOfItsBytes) {
  // The double space before "permissions" would be lost if the text were parsed and written out
  // again, so the comparison below tells a byte copy from a reformatted one.
  const std::string before = "{\"model\": \"x\",  \"permissions\": {\"allow\": [\"Read\"]}}";
  write(local_, before);
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->settings_path, local_);
  EXPECT_EQ(r->backup, fs::path(local_.string() + ".zentu-bak"));
  EXPECT_EQ(slurp(*r->backup), before);
  const json::Value after = read_json(local_);
  EXPECT_EQ(after["model"], "x");
  EXPECT_EQ(after["permissions"], *json::parse(R"({"allow":["Read"]})"));
  EXPECT_EQ(after["hooks"]["PreToolUse"], json::Value::array({*json::parse(kEntry)}));
  EXPECT_FALSE(fs::exists(user_));

  // Again: nothing changes, the backup keeps the first bytes and is named.
  const std::string installed = slurp(local_);
  auto again = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->backup, r->backup);
  EXPECT_EQ(slurp(local_), installed);
  EXPECT_EQ(slurp(*r->backup), before);
}

TEST_F(Installer, ASecondInstallBacksUpTheFileTheFirstCreated) {
  ASSERT_TRUE(install_claude_code(ws_, project_, kExe));
  const std::string created = slurp(project_);
  // The first install had no file to back up. This one finds a file without a backup and saves it,
  // although it has nothing to add, so the backup already contains the hooks.
  auto again = install_claude_code(ws_, project_, kExe);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);
  ASSERT_TRUE(again->backup);
  EXPECT_EQ(slurp(*again->backup), created);
}

TEST_F(Installer, OtherHooksStayAndAnEventThatIsNoListIsLeftAlone) {
  write(project_, R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint.sh"}]}],
                               "Stop":[{"hooks":[{"type":"command","command":"notify"}]}]}})");
  // Only the project file exists at this point, so it is the one chosen. The new entry goes after
  // the user's, which keeps index 0.
  ASSERT_TRUE(install_claude_code(ws_, std::nullopt, kExe));
  json::Value s = read_json(project_);
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(s["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "lint.sh");
  EXPECT_EQ(s["hooks"]["PreToolUse"][1], *json::parse(kEntry));
  EXPECT_EQ(s["hooks"]["Stop"][0]["hooks"][0]["command"], "notify");

  // The two events are handled separately: the string under PreToolUse stays as it is, while
  // PostToolUse still gets its entry, which is why the result counts as changed.
  write(local_, R"({"hooks":{"PreToolUse":"not a list"}})");
  auto r = install_claude_code(ws_, local_, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  s = read_json(local_);
  EXPECT_EQ(s["hooks"]["PreToolUse"], "not a list");
  EXPECT_EQ(s["hooks"]["PostToolUse"], json::Value::array({*json::parse(kEntry)}));
}

TEST_F(Installer, OwnershipIsTheExactCommandInstallWrites) {
  const std::string ours = hook_command(kExe);
  // The command must match as a whole string, so another folder, extra arguments or one trailing
  // space make it foreign. It may stand anywhere in the group's "hooks" list and needs no matcher
  // or type. The last cases hold the right text in the wrong shape: a list as command, no "hooks"
  // list around it, or a bare string.
  const std::pair<const char*, bool> cases[] = {
      {R"({"hooks":[{"command":"/opt/zentu/bin/zentu-proxy hook claude-code"}]})", true},
      {R"({"hooks":[{"command":"lint.sh"},{"command":"/opt/zentu/bin/zentu-proxy hook claude-code"}]})", true},
      {R"({"hooks":[{"command":"/elsewhere/zentu-proxy hook claude-code"}]})", false},
      {R"({"hooks":[{"command":"other-tool hook claude-code --verbose"}]})", false},
      {R"({"hooks":[{"command":"/opt/zentu/bin/zentu-proxy hook claude-code "}]})", false},
      {R"({"hooks":[{"command":["/opt/zentu/bin/zentu-proxy hook claude-code"]}]})", false},
      {R"({"hooks":[]})", false},
      {R"({"command":"/opt/zentu/bin/zentu-proxy hook claude-code"})", false},
      {R"({"hooks":{"command":"/opt/zentu/bin/zentu-proxy hook claude-code"}})", false},
      {R"("/opt/zentu/bin/zentu-proxy hook claude-code")", false},
  };
  for (const auto& [entry, is_ours] : cases) EXPECT_EQ(is_zentu_hook(*json::parse(entry), ours), is_ours) << entry;
}

// Another tool whose command mentions the hook words, and a user's command
// put into the program's own group, are theirs: install still adds the
// program's entries, and uninstall takes away only the program's commands
// and what that leaves empty, editing the file in place.
TEST_F(Installer, UninstallRemovesOnlyTheProgramsCommandsAndWhatTheyLeaveEmpty) {
  // The 30-digit number fits no 64-bit integer and is not exact as a double, and the group on one
  // line and the empty "Stop" list have their own layout. Getting these bytes back shows that the
  // rest of the file was not written out anew.
  const std::string foreign =
      "{\n"
      "  \"model\": \"x\",\n"
      "  \"limit\": 123456789012345678901234567890,\n"
      "  \"hooks\": {\n"
      "    \"PreToolUse\": [\n"
      "      {\"matcher\": \"*\", \"hooks\": [{\"type\": \"command\", \"command\": \"other-tool hook claude-code\"}]}\n"
      "    ],\n"
      "    \"Stop\": []\n"
      "  }\n"
      "}\n";
  write(project_, foreign);
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  json::Value s = read_json(project_);
  // The other tool's command contains the same hook words but does not count as the program's, so
  // the entry is still added behind it.
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(s["hooks"]["PreToolUse"][1], *json::parse(kEntry));
  EXPECT_EQ(s["hooks"]["PostToolUse"], json::Value::array({*json::parse(kEntry)}));

  // Uninstall gives back the bytes there were.
  r = uninstall_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  // Uninstall reports no backup, even where it has just rewritten the file.
  EXPECT_FALSE(r->backup);
  EXPECT_EQ(r->settings_path, project_);
  EXPECT_EQ(slurp(project_), foreign);

  // A user's command inside the program's group stays with its group; an
  // entry of another copy of the program is not this one's.
  write(project_, R"({"hooks":{
      "PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/opt/zentu/bin/zentu-proxy hook claude-code"},
                                            {"type":"command","command":"audit.sh"}]},
                    {"matcher":"*","hooks":[{"type":"command","command":"/old/zentu-proxy hook claude-code"}]}],
      "PostToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/opt/zentu/bin/zentu-proxy hook claude-code"}]}]}})");
  r = uninstall_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  // The first group loses one command and stays for audit.sh. The only group under PostToolUse is
  // left empty, so the group and then the event's key go too.
  EXPECT_EQ(read_json(project_), *json::parse(R"({"hooks":{
      "PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"audit.sh"}]},
                    {"matcher":"*","hooks":[{"type":"command","command":"/old/zentu-proxy hook claude-code"}]}]}})"));

  // Installed and removed again: no "hooks" member is left behind.
  write(local_, "{\"model\":\"y\"}");
  ASSERT_TRUE(install_claude_code(ws_, local_, kExe));
  ASSERT_TRUE(uninstall_claude_code(ws_, local_, kExe));
  EXPECT_EQ(slurp(local_), "{\"model\":\"y\"}");
}

TEST_F(Installer, ARepeatedKeyIsRefusedByName) {
  const std::string text = "{\"hooks\": {}, \"model\": \"x\", \"hooks\": {\"Stop\": []}}";
  write(project_, text);
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_FALSE(r);
  // Columns count from 1: the second `hooks` begins with its opening quote at character 29, after
  // the 28 characters that end with the space behind "x",.
  EXPECT_EQ(r.error(), "parse " + project_.string() + ": duplicate key `hooks` at line 1 column 29");
  EXPECT_EQ(slurp(project_), text);
  EXPECT_FALSE(fs::exists(backup_path(project_)));
}

TEST_F(Installer, FilesWithoutTheProgramsEntriesAreNeverRewritten) {
  // Empty lists that were there before are not tidied away, and the trailing spaces show that the
  // file was not rewritten.
  const std::string text = R"({"hooks":{"PreToolUse":[],"Stop":[]}}   )";
  write(project_, text);
  auto r = uninstall_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(slurp(project_), text);

  // A top level that is no object can hold no entries, so uninstall succeeds without a change,
  // while install fails on the same text in the next test.
  write(local_, "[1,2]");
  r = uninstall_claude_code(ws_, local_, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(slurp(local_), "[1,2]");

  // No file: nothing is read or made.
  r = uninstall_claude_code(ws_, ws_ / "none.json", kExe);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(fs::exists(ws_ / "none.json"));
}

TEST_F(Installer, SettingsThatCannotTakeTheHooksFailWithNothingWritten) {
  struct Case {
    const char* text;
    std::string error;
  };
  const fs::path f = ws_ / "conf.json";
  const std::string shown = f.string();
  // Errors of shape start with the path, errors of syntax with "parse ". An empty list under
  // "hooks" is refused as well, since the events need an object.
  const Case cases[] = {
      {"[1,2]", shown + ": expected a JSON object"},
      {R"({"hooks":[]})", shown + ": expected \"hooks\" to be a JSON object"},
      {"{", "parse " + shown + ": EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    write(f, c.text);
    auto r = install_claude_code(ws_, f, kExe);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(slurp(f), c.text);
    EXPECT_FALSE(fs::exists(backup_path(f))) << c.text;
  }
  fs::create_directories(ws_ / "dir.json");
  auto r = install_claude_code(ws_, ws_ / "dir.json", kExe);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(r.error().rfind("read " + (ws_ / "dir.json").string() + ": ", 0), 0u) << r.error();
}

// Read-only is the owner's word: install and uninstall refuse to rewrite
// it, with nothing written; an install with nothing to add still succeeds.
TEST_F(Installer, AReadOnlySettingsFileIsNeverRewritten) {
  const std::string error = "write " + project_.string() + ": the file is read-only";
  write(project_, R"({"model":"x"})");
  ::chmod(project_.c_str(), 0444);
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error);
  EXPECT_EQ(slurp(project_), R"({"model":"x"})");
  // The refusal comes before the backup step, so not even a copy is left behind.
  EXPECT_FALSE(fs::exists(backup_path(project_)));

  ::chmod(project_.c_str(), 0644);
  ASSERT_TRUE(install_claude_code(ws_, std::nullopt, kExe));
  // The file is made writable just long enough to install. Locked again, it already holds both
  // entries: the next install has nothing to write and succeeds, while uninstall would have to
  // remove them and is refused.
  const std::string installed = slurp(project_);
  ::chmod(project_.c_str(), 0444);
  r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->changed);
  r = uninstall_claude_code(ws_, std::nullopt, kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error);
  EXPECT_EQ(slurp(project_), installed);
}

TEST_F(Installer, ALinkedSettingsFileIsReplacedThroughTheLinkWithItsModeKept) {
  const fs::path real = root_.path() / "dotfiles" / "claude.json";
  write(real, R"({"model":"x"})");
  ::chmod(real.c_str(), 0640);
  // write() made only the folder of the real file; the link needs its own parent directory.
  fs::create_directories(project_.parent_path());
  fs::create_symlink(real, project_);
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  // Putting a new file at the link's own name would turn it into a regular file, so both the link
  // and the content of its target are checked.
  EXPECT_TRUE(fs::is_symlink(project_));
  EXPECT_EQ(read_json(real)["hooks"]["PreToolUse"][0], *json::parse(kEntry));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // stat follows links, so this is the target's mode. 0640 differs from the 0644 that a new file
  // gets under the common umask 022, so the bits must have been carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The backup keeps the private file's bits too.
  ASSERT_EQ(::stat(r->backup->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Installer, NoBackupIsWrittenThroughALinkAtItsName) {
  write(project_, R"({"model":"x"})");
  const fs::path elsewhere = root_.path() / "elsewhere.json";
  // The link dangles, and a plain open for writing would follow it and create elsewhere.json. The
  // expected error shows that the name must be free, with a link counting as taken.
  fs::create_symlink(elsewhere, backup_path(project_));
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "backup " + backup_path(project_).string() + ": File exists");
  EXPECT_FALSE(fs::exists(elsewhere));
  // The backup comes before the rewrite, so when it fails the settings keep their bytes.
  EXPECT_EQ(slurp(project_), R"({"model":"x"})");
}

TEST_F(Installer, BackupNamesReplaceTheLastExtension) {
  // Only the last extension is replaced, by .json.zentu-bak: "settings.local.json" keeps its
  // ".local", "claude.yaml" becomes "claude.json.zentu-bak", and a name without an extension gets
  // the whole ending added.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/settings.json", "/a/settings.json.zentu-bak"},
      {"/a/settings.local.json", "/a/settings.local.json.zentu-bak"},
      {"/a/claude.yaml", "/a/claude.json.zentu-bak"},
      {"/a/settings", "/a/settings.json.zentu-bak"},
  };
  for (const auto& [settings, backup] : cases) EXPECT_EQ(backup_path(settings), fs::path(backup));
}

// Enforcement rests on the program's own entry before each tool use: an
// entry after tool use alone, or another tool's command, is no install.
TEST_F(Installer, StatusCountsOnlyTheProgramsPreToolUseEntry) {
  // Only files that exist are listed, so an empty tree gives an empty list, not three negative
  // entries.
  EXPECT_EQ(claude_code_hook_status(ws_, kExe), *json::parse(R"({"installed":false,"settings":[]})"));
  write(local_, R"({"hooks":{"PostToolUse":[)" + std::string(kEntry) +
                    R"(],"PreToolUse":[{"hooks":[{"type":"command","command":"other hook claude-code"}]}]}})");
  // Settings that do not parse are still listed, as having no hooks, and do not make the status
  // call fail.
  write(user_, "{ broken");
  fs::create_directories(project_);  // a folder is no settings file
  json::Value want = json::Value::array();
  // The order is part of the result: the workspace's local file comes before the home file.
  want.push_back({{"path", local_.string()}, {"zentu_hooks", false}});
  want.push_back({{"path", user_.string()}, {"zentu_hooks", false}});
  json::Value status = claude_code_hook_status(ws_, kExe);
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["settings"], want);

  write(user_, R"({"hooks":{"PreToolUse":[)" + std::string(kEntry) + "]}}");
  // Index 1 is the home file. One file with the entry is enough for "installed", although the
  // local file still reports false.
  want[1]["zentu_hooks"] = true;
  status = claude_code_hook_status(ws_, kExe);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["settings"], want);
  // The same entry is not the program's when it runs from elsewhere.
  EXPECT_EQ(claude_code_hook_status(ws_, "/usr/bin/zentu-proxy")["installed"], false);
}

}  // namespace
}  // namespace zentu::hook::install
