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

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

json::Value read_json(const fs::path& p) {
  auto v = json::parse(slurp(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : json::Value();
}

const fs::path kExe = "/opt/zentu/bin/zentu-proxy";

// The entry the installer adds for kExe, as it is written.
constexpr const char* kEntry =
    R"({"hooks":[{"command":"/opt/zentu/bin/zentu-proxy hook claude-code","type":"command"}],"matcher":"*"})";

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    fs::create_directories(ws_);
  }
  test::EnvGuard env_;
  test::TempDir root_{"zentu-hook-install"};
  fs::path home_ = root_.path() / "home", ws_ = root_.path() / "ws";
  fs::path local_ = ws_ / ".claude" / "settings.local.json", project_ = ws_ / ".claude" / "settings.json",
           user_ = home_ / ".claude" / "settings.json";
};

TEST_F(Installer, WithoutSettingsTheHomeFileIsWrittenWithBothEntries) {
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->settings_path, user_);
  EXPECT_FALSE(r->backup);
  EXPECT_TRUE(r->changed);
  const std::string entry = json::to_pretty(*json::parse(kEntry));
  auto indent = [](std::string text, const std::string& by) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      text.insert(at + 1, by);
    return text;
  };
  EXPECT_EQ(slurp(user_), "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      " + indent(entry, "      ") +
                              "\n    ],\n    \"PreToolUse\": [\n      " + indent(entry, "      ") +
                              "\n    ]\n  }\n}\n");
  EXPECT_FALSE(fs::exists(backup_path(user_)));
}

TEST_F(Installer, TheFirstExistingCandidateGetsTheHooksAndABackupOfItsBytes) {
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
  auto again = install_claude_code(ws_, project_, kExe);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);
  ASSERT_TRUE(again->backup);
  EXPECT_EQ(slurp(*again->backup), created);
}

TEST_F(Installer, OtherHooksStayAndAnEventThatIsNoListIsLeftAlone) {
  write(project_, R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint.sh"}]}],
                               "Stop":[{"hooks":[{"type":"command","command":"notify"}]}]}})");
  ASSERT_TRUE(install_claude_code(ws_, std::nullopt, kExe));
  json::Value s = read_json(project_);
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(s["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "lint.sh");
  EXPECT_EQ(s["hooks"]["PreToolUse"][1], *json::parse(kEntry));
  EXPECT_EQ(s["hooks"]["Stop"][0]["hooks"][0]["command"], "notify");

  write(local_, R"({"hooks":{"PreToolUse":"not a list"}})");
  auto r = install_claude_code(ws_, local_, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  s = read_json(local_);
  EXPECT_EQ(s["hooks"]["PreToolUse"], "not a list");
  EXPECT_EQ(s["hooks"]["PostToolUse"], json::Value::array({*json::parse(kEntry)}));
}

TEST_F(Installer, OwnershipIsAnyCommandHoldingTheHookWords) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"hooks":[{"command":"/elsewhere/zentu-proxy hook claude-code"}]})", true},
      {R"({"hooks":[{"command":"env X=1 zp hook claude-code --verbose"}]})", true},
      {R"({"hooks":[{"command":"lint.sh"},{"command":"'/a b/zentu' hook claude-code"}]})", true},
      {R"({"hooks":[{"command":"hook claude"}]})", false},
      {R"({"hooks":[{"command":["hook claude-code"]}]})", false},
      {R"({"hooks":[]})", false},
      {R"({"command":"zentu-proxy hook claude-code"})", false},
      {R"({"hooks":{"command":"zentu-proxy hook claude-code"}})", false},
      {R"("zentu-proxy hook claude-code")", false},
  };
  for (const auto& [entry, ours] : cases) EXPECT_EQ(is_zentu_hook(*json::parse(entry)), ours) << entry;
}

TEST_F(Installer, UninstallRemovesOnlyTheProgramsEntriesAndWhatTheyLeaveEmpty) {
  write(project_, R"({"model":"x","hooks":{
      "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint.sh"}]},
                    {"matcher":"*","hooks":[{"type":"command","command":"/old/zentu-proxy hook claude-code"}]}],
      "PostToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"zp hook claude-code"}]}],
      "Stop":[]}})");
  auto r = uninstall_claude_code(ws_, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  EXPECT_FALSE(r->backup);
  EXPECT_EQ(r->settings_path, project_);
  EXPECT_EQ(read_json(project_), *json::parse(R"({"model":"x","hooks":{
      "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint.sh"}]}]}})"));

  // Installed and removed again: no "hooks" member is left behind.
  write(local_, R"({"model":"y"})");
  ASSERT_TRUE(install_claude_code(ws_, local_, kExe));
  ASSERT_TRUE(uninstall_claude_code(ws_, local_));
  EXPECT_EQ(read_json(local_), *json::parse(R"({"model":"y"})"));
}

TEST_F(Installer, FilesWithoutTheProgramsEntriesAreNeverRewritten) {
  const std::string text = R"({"hooks":{"PreToolUse":[],"Stop":[]}}   )";
  write(project_, text);
  auto r = uninstall_claude_code(ws_, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(slurp(project_), text);

  write(local_, "[1,2]");
  r = uninstall_claude_code(ws_, local_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(slurp(local_), "[1,2]");

  // No file: nothing is read or made.
  r = uninstall_claude_code(ws_, ws_ / "none.json");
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
  EXPECT_EQ(r.error().rfind("read " + (ws_ / "dir.json").string() + ": ", 0), 0u) << r.error();
}

TEST_F(Installer, ALinkedSettingsFileIsReplacedThroughTheLinkWithItsModeKept) {
  const fs::path real = root_.path() / "dotfiles" / "claude.json";
  write(real, R"({"model":"x"})");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(project_.parent_path());
  fs::create_symlink(real, project_);
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_symlink(project_));
  EXPECT_EQ(read_json(real)["hooks"]["PreToolUse"][0], *json::parse(kEntry));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The backup keeps the private file's bits too.
  ASSERT_EQ(::stat(r->backup->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Installer, NoBackupIsWrittenThroughALinkAtItsName) {
  write(project_, R"({"model":"x"})");
  const fs::path elsewhere = root_.path() / "elsewhere.json";
  fs::create_symlink(elsewhere, backup_path(project_));
  auto r = install_claude_code(ws_, std::nullopt, kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "backup " + backup_path(project_).string() + ": File exists");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(slurp(project_), R"({"model":"x"})");
}

TEST_F(Installer, BackupNamesReplaceTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/settings.json", "/a/settings.json.zentu-bak"},
      {"/a/settings.local.json", "/a/settings.local.json.zentu-bak"},
      {"/a/claude.yaml", "/a/claude.json.zentu-bak"},
      {"/a/settings", "/a/settings.json.zentu-bak"},
  };
  for (const auto& [settings, backup] : cases) EXPECT_EQ(backup_path(settings), fs::path(backup));
}

TEST_F(Installer, StatusListsTheExistingCandidatesAndWhichHoldTheHooks) {
  EXPECT_EQ(claude_code_hook_status(ws_), *json::parse(R"({"installed":false,"settings":[]})"));
  write(local_, R"({"hooks":{"PostToolUse":[{"hooks":[{"type":"command","command":"zp hook claude-code"}]}]}})");
  write(user_, "{ broken");
  fs::create_directories(project_);  // a folder is no settings file
  const json::Value status = claude_code_hook_status(ws_);
  EXPECT_EQ(status["installed"], true);
  json::Value want = json::Value::array();
  want.push_back({{"path", local_.string()}, {"zentu_hooks", true}});
  want.push_back({{"path", user_.string()}, {"zentu_hooks", false}});
  EXPECT_EQ(status["settings"], want);
}

}  // namespace
}  // namespace zentu::hook::install
