// The `isolate docker` command, run as the real binary in a temporary
// workspace; Debian's docker-compose checks what it writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "json/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zentu::test::ChildProcess;
using zentu::test::TempDir;

// `code` is -1 when ZENTU_BINARY is not set, and `err` then says so.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing file shows up as a failed text search.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kUsage =
    "usage: zentu-proxy isolate docker --name <s> --image <img> [--mount path]\xE2\x80\xA6 [--rw-mount "
    "path]\xE2\x80\xA6 "
    "[--egress host]\xE2\x80\xA6 [--cpus 0.5] [--memory 256m] [--secrets-env file] [--out dir]\n";
// The last line on stdout after a successful run, following the two "wrote" lines.
const std::string kDone = "review and apply via Docker MCP Gateway \xE2\x80\x94 Zentu does not execute containers\n";

// Gives each test its own directory tree, so files written by one run cannot be seen by another
// test.
class IsolateCommand : public ::testing::Test {
 protected:
  // The child is started in this folder, so it has to exist before the first `run`.
  void SetUp() override { fs::create_directories(workspace); }

  // Takes the arguments by value, so putting "isolate" in front does not touch the caller's list,
  // which the tests print on failure.
  Outcome run(std::vector<std::string> args) {
    const char* bin = std::getenv("ZENTU_BINARY");
    if (bin == nullptr) return {-1, "", "ZENTU_BINARY not set"};
    args.insert(args.begin(), "isolate");
    // HOME points inside the test's own tree, which keeps the user's real home folder out of the
    // result.
    ChildProcess p(bin, args, {{"HOME", root.file("home")}}, workspace.string());
    const int code = p.wait_exit(std::chrono::seconds(60));
    return {code, p.out(), p.err()};
  }

  // Must stay declared before `workspace`, whose initialiser uses it; members are initialised in
  // order of declaration.
  TempDir root{"zentu-isolate-cmd"};
  fs::path workspace = root.path() / "ws";
};

TEST_F(IsolateCommand, UsageAndRequiredOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string name = "isolate docker: --name <server> is required\n";
  const std::string image = "isolate docker: --image <image> is required\n";
  // "docker" has to be the very first argument, or the usage text is printed. The name is checked
  // before the image, so `docker` alone complains about the name. An option without a value counts
  // as missing.
  const Case cases[] = {
      {{}, kUsage},
      {{"podman", "--name", "fs", "--image", "x"}, kUsage},
      {{"--name", "fs", "docker", "--image", "x"}, kUsage},
      {{"docker"}, name},
      {{"docker", "--image", "x"}, name},
      {{"docker", "--image", "x", "--name"}, name},
      {{"docker", "--name", "fs"}, image},
      {{"docker", "--name", "fs", "--image"}, image},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  // A refused command must not leave even an empty output folder behind.
  EXPECT_TRUE(fs::is_empty(workspace));
}

TEST_F(IsolateCommand, WritesBothFilesThatComposeAccepts) {
  // Without --out the files go to zentu-isolate below the working directory. The .env file does
  // not exist yet, so the command succeeds without needing to read it.
  Outcome r = run({"docker", "--name", "fs", "--image", "node:20", "--secrets-env", ".env"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote zentu-isolate/docker-compose.fs.yml\nwrote zentu-isolate/mcp-gateway.fs.json\n" + kDone);
  EXPECT_EQ(r.err, "");
  const fs::path compose = workspace / "zentu-isolate" / "docker-compose.fs.yml";
  const std::string text = slurp(compose);
  // The colon in "node:20" brings quotes with it, while a plain word such as `other` in the next
  // test is written bare.
  EXPECT_NE(text.find("    image: \"node:20\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    env_file:\n      - .env\n"), std::string::npos) << text;
  // No --egress was given, so the network is closed to the outside. The next test names hosts and
  // gets `internal: false`.
  EXPECT_NE(text.find("    internal: true\n"), std::string::npos) << text;
  auto profile = zentu::json::parse(slurp(workspace / "zentu-isolate" / "mcp-gateway.fs.json"));
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["secretsEnvFile"], ".env");
  EXPECT_EQ((*profile)["name"], "fs");

  const std::string compose_bin = "/usr/bin/docker-compose";
  // Comes after the checks on the text itself, so these still count on a machine without
  // docker-compose.
  if (::access(compose_bin.c_str(), X_OK) != 0)
    GTEST_SKIP() << "docker-compose is not installed at " << compose_bin << ": run scripts/install-deps.sh";
  // Compose reads a relative env file beside the Compose file.
  std::ofstream(workspace / "zentu-isolate" / ".env") << "TOKEN=x\n";
  // `config` only parses the file and prints the result. The dead DOCKER_HOST makes sure the check
  // does not lean on a running daemon.
  ChildProcess check(compose_bin, {"-f", compose.string(), "config"}, {{"DOCKER_HOST", "unix:///nonexistent"}},
                     workspace.string());
  EXPECT_EQ(check.wait_exit(std::chrono::seconds(120)), 0) << check.err();
  EXPECT_NE(check.out().find("internal: true"), std::string::npos) << check.out();
}

TEST_F(IsolateCommand, RepeatedOptionsAndFirstOccurrences) {
  // --mount and --egress add up, while --cpus and --out keep their first value (2 and "first").
  // The --mount at the end has no value and is dropped without an error.
  Outcome r = run({"docker",     "--name",   "My Server.beta",
                   "--image",    "img",      "--mount",
                   "/src/app",   "--egress", "api-a",
                   "--rw-mount", "/tmp/out", "--mount",
                   "/",          "--egress", "api-b",
                   "--cpus",     "2",        "--cpus",
                   "3",          "--memory", "1g",
                   "--out",      "first",    "--out",
                   "second",     "--mount"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The file names use a reduced form of the name: lower case, with the space and the dot turned
  // into hyphens, so "My Server.beta" gives "my-server-beta".
  EXPECT_EQ(r.out,
            "wrote first/docker-compose.my-server-beta.yml\nwrote first/mcp-gateway.my-server-beta.json\n" + kDone);
  EXPECT_FALSE(fs::exists(workspace / "second"));
  const std::string text = slurp(workspace / "first" / "docker-compose.my-server-beta.yml");
  EXPECT_NE(text.find("    cpus: 2\n    mem_limit: 1g\n"), std::string::npos) << text;
  // Read-only mounts come first and writable ones after, although /tmp/out stood between the two
  // on the command line. The target is named after the last part of the path; "/" has no such part
  // and becomes "mount".
  EXPECT_NE(text.find("    volumes:\n"
                      "      - \"/src/app:/workspace/app:ro\"\n"
                      "      - \"/:/workspace/mount:ro\"\n"
                      "      - \"/tmp/out:/workspace/out:rw\"\n"),
            std::string::npos)
      << text;
  // The label keeps the name as typed, unlike the service and file names, and the hosts are joined
  // with commas.
  EXPECT_NE(text.find("      zentu.mcp.server: My Server.beta\n      zentu.egress.hosts: \"api-a,api-b\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  my-server-beta-net:\n    driver: bridge\n    internal: false\n"), std::string::npos) << text;

  // Again with other values: both files are replaced.
  r = run({"docker", "--name", "My Server.beta", "--image", "other", "--out", "first"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string again = slurp(workspace / "first" / "docker-compose.my-server-beta.yml");
  EXPECT_NE(again.find("    image: other\n"), std::string::npos) << again;
  // The second run has no mounts, so a leftover "volumes:" would mean that the old text was merged
  // and not replaced.
  EXPECT_EQ(again.find("volumes:"), std::string::npos) << again;
  EXPECT_NE(slurp(workspace / "first" / "mcp-gateway.my-server-beta.json").find("\"image\": \"other\""),
            std::string::npos);
}

// Names and images that bare YAML would read as a null, a boolean or a
// number: Compose must see the texts.
TEST_F(IsolateCommand, ValuesThatReadAsSomethingElseAreQuoted) {
  struct Case {
    std::string name, image, service, image_line;
  } cases[] = {
      {"true", "null", "  \"true\":\n", "    image: \"null\"\n"},
      {"yes", "~", "  \"yes\":\n", "    image: \"~\"\n"},
      {"123", "off", "  \"123\":\n", "    image: \"off\"\n"},
  };
  const std::string compose_bin = "/usr/bin/docker-compose";
  for (const auto& c : cases) {
    Outcome r = run({"docker", "--name", c.name, "--image", c.image});
    ASSERT_EQ(r.code, 0) << r.err;
    // These names are already lower case and need no replacement, so they appear unchanged in the
    // file name.
    const fs::path compose = workspace / "zentu-isolate" / ("docker-compose." + c.name + ".yml");
    const std::string text = slurp(compose);
    EXPECT_NE(text.find("services:\n" + c.service), std::string::npos) << text;
    EXPECT_NE(text.find(c.image_line), std::string::npos) << text;
    EXPECT_NE(text.find("      zentu.mcp.server: \"" + c.name + "\"\n"), std::string::npos) << text;
    // Moves on to the next value instead of skipping the test, so the text checks above are made
    // for all three values even without docker-compose.
    if (::access(compose_bin.c_str(), X_OK) != 0) continue;
    ChildProcess check(compose_bin, {"-f", compose.string(), "config"}, {{"DOCKER_HOST", "unix:///nonexistent"}},
                       workspace.string());
    EXPECT_EQ(check.wait_exit(std::chrono::seconds(120)), 0) << c.name << ": " << check.err();
    // Compose prints the image as a text, in either kind of quotes.
    const std::string& out = check.out();
    // Quotes around the value show that Compose read a text; a null or a boolean would be printed
    // bare.
    EXPECT_TRUE(out.find("image: '" + c.image + "'\n") != std::string::npos ||
                out.find("image: \"" + c.image + "\"\n") != std::string::npos)
        << out;
  }
}

TEST_F(IsolateCommand, AnEmptyNameOrATextThatIsNotUtf8IsRefused) {
  // An empty name is treated like a missing one. The byte FF cannot occur in UTF-8 at all, and C3
  // opens a two-byte sequence that the letter "s" cannot complete. The message names the option at
  // fault.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"docker", "--name", "", "--image", "img"}, "isolate docker: --name <server> is required\n"},
      {{"docker", "--name", "fs", "--image", "img\xFF"}, "isolate failed: the --image value is not UTF-8 text\n"},
      {{"docker", "--name", "f\xC3s", "--image", "img"}, "isolate failed: the --name value is not UTF-8 text\n"},
      {{"docker", "--name", "fs", "--image", "img", "--mount", "/h/\xFF"},
       "isolate failed: the --mount value is not UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The values are checked before anything is created, so the workspace stays empty.
  EXPECT_TRUE(fs::is_empty(workspace));
}

TEST_F(IsolateCommand, AnOutputFolderThatCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating taken/sub has to fail.
  std::ofstream(workspace / "taken") << "x";
  Outcome r = run({"docker", "--name", "fs", "--image", "img", "--out", "taken/sub"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // `rfind` from position 0 tests for a prefix. The system's own error text follows it and is left
  // unchecked.
  EXPECT_EQ(r.err.rfind("isolate failed: create taken/sub: ", 0), 0u) << r.err;
  // The file in the way must keep its content and not be replaced by a folder.
  EXPECT_EQ(slurp(workspace / "taken"), "x");
}

}  // namespace
