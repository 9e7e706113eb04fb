/*
 * Tests the program's entry point at two levels: `flag_value`, `parse_wrap_args` and `dispatch`
 * are called directly, and the built binary is run through a shell to compare its exit status,
 * stdout and stderr. Two rules run through the direct tests: the first occurrence of an option
 * decides, and what follows "--" belongs to another program. `dispatch` returns an exit code when
 * it dealt with the command line, and nothing when the server should run. Without ZENTU_BINARY the
 * binary cases fail instead of being skipped.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry/entry.hpp"
#include "support/temp_dir.hpp"

using namespace zentu::entry;

namespace {

// A pointer into the list is not a string, so the braces select the iterator-pair constructor and
// each literal becomes one std::string.
std::vector<std::string> v(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

struct RunResult {
  // The exit code, or -1 when the process did not exit normally or no binary was named.
  int status;
  std::string out;
  std::string err;
};

// Runs the real binary with arguments (shell-quoted by the caller).
RunResult run_binary(const std::string& args) {
  const char* bin = std::getenv("ZENTU_BINARY");
  if (!bin) return {-1, "", "ZENTU_BINARY not set"};
  // `popen` pipes only stdout, so stderr goes to a file in here. The directory has to last until
  // that file has been read.
  zentu::test::TempDir dir("zentu-entry");
  const std::string errfile = dir.file("entry_err.txt");
  // With /dev/null as its input, the child sees end of file at once and cannot wait on the
  // terminal.
  std::string cmd = std::string(bin) + " " + args + " 2>" + errfile + " </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Waits for the child to end, so the error file is complete before it is opened below.
  int st = ::pclose(p);
  std::string err;
  if (FILE* f = std::fopen(errfile.c_str(), "r")) {
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) err.append(buf.data(), n);
    std::fclose(f);
  }
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, err};
}

}  // namespace

TEST(FlagValue, FirstOccurrenceOnly) {
  auto a = v({"--ttl", "5", "--ttl", "7"});
  EXPECT_EQ(flag_value(a, "--ttl"), "5");
  auto b = v({"--x", "1", "--server"});
  // An option in last place has no value and gives the same answer as one that is absent.
  EXPECT_EQ(flag_value(b, "--server"), std::nullopt);
  EXPECT_EQ(flag_value(b, "--missing"), std::nullopt);
  auto c = v({"--name=fs"});
  // The "--name=fs" form is not recognised; the value must be an argument of its own.
  EXPECT_EQ(flag_value(c, "--name"), std::nullopt);
  // The first match decides even when it is last and a later one has a value.
  auto d = v({"a", "--n"});
  EXPECT_EQ(flag_value(d, "--n"), std::nullopt);
}

TEST(McpWrapArgs, Table) {
  auto none1 = v({});
  EXPECT_FALSE(parse_wrap_args(none1, 1, "s", "c"));
  auto none2 = v({"--url", "http://x", "--name"});
  EXPECT_FALSE(parse_wrap_args(none2, 1, "s", "c"));
  // After "--" nothing is the wrapper's: a --name there names no server.
  auto none3 = v({"--", "cmd", "--name", "late"});
  EXPECT_FALSE(parse_wrap_args(none3, 1, "s", "c"));

  auto a = v({"--name", "fs", "--", "node", "server.js", "--name", "other"});
  auto w = parse_wrap_args(a, 4242, "/state", "/cwd");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name, "fs");
  // Everything after the first free "--" is the command, its own "--name" included.
  EXPECT_EQ(w->command, v({"node", "server.js", "--name", "other"}));
  // Without --session the name is built as "mcp-", the server name, a hyphen and the number passed
  // in, here 4242.
  EXPECT_EQ(w->session, "mcp-fs-4242");
  EXPECT_FALSE(w->url);
  EXPECT_EQ(w->state_dir, "/state");
  EXPECT_EQ(w->cwd, "/cwd");

  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::optional<std::string> url;
    std::string session;
    std::vector<std::string> command;
  };
  // An option takes the next argument as its value whatever it looks like. In `--name -- -- cmd
  // --` the first "--" is the name, the second ends the options, and the command is `cmd --`. The
  // session is then "mcp-" + "--" + "-7", that is "mcp----7".
  const Case cases[] = {
      // The server's own options stay the server's.
      {v({"--name", "s", "--", "/bin/cat", "--url", "http://127.0.0.1:9/mcp", "--session", "x"}), "s", std::nullopt,
       "mcp-s-7", v({"/bin/cat", "--url", "http://127.0.0.1:9/mcp", "--session", "x"})},
      // A name that reads as an option is still the name.
      {v({"--name", "--", "--", "cmd", "--"}), "--", std::nullopt, "mcp----7", v({"cmd", "--"})},
      {v({"--name", "--url", "--", "cmd"}), "--url", std::nullopt, "mcp---url-7", v({"cmd"})},
      {v({"--name", "--session", "--session", "--name", "--", "cmd"}), "--session", std::nullopt, "--name", v({"cmd"})},
      // The first occurrence counts; options come in any order.
      {v({"--url", "http://u", "--name", "r", "--name", "q", "--session", "s1"}), "r", "http://u", "s1", {}},
      {v({"--name", "x", "--url", "--"}), "x", "--", "mcp-x-7", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_wrap_args(c.args, 7, "", ".");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->url, c.url) << c.name;
    EXPECT_EQ(got->session, c.session) << c.name;
    EXPECT_EQ(got->command, c.command) << c.name;
  }
}

TEST(Dispatch, VersionSubcommandsAndServer) {
  std::vector<std::string> seen;
  // The transparent comparator allows lookup with other string types, without building a
  // std::string key.
  std::map<std::string, Handler, std::less<>> table;
  table["doctor"] = [&](Args a) {
    seen.assign(a.begin(), a.end());
    // Differs from the 0 given for the version, so the code tells which of the two paths was
    // taken.
    return 3;
  };
  struct Case {
    std::vector<std::string> argv;
    int code;
    // 1 means that `dispatch` must return nothing and leave the work to the server; `code` is not
    // looked at then.
    int server_calls;
  } cases[] = {
      {v({"zentu-proxy", "doctor", "--json", "-V"}), 0, 0},
      {v({"zentu-proxy", "--Version"}), 0, 1},
      {v({"zentu-proxy", "-v"}), 0, 1},
      {v({"zentu-proxy"}), 0, 1},
      {v({"zentu-proxy", "serve"}), 0, 1},
      {v({"zentu-proxy", "Doctor"}), 0, 1},
      // After "--" the arguments are another program's.
      {v({"zentu-proxy", "doctor", "--", "-V"}), 3, 0},
      {v({"zentu-proxy", "doctor", "--json"}), 3, 0},
  };
  for (const auto& c : cases) {
    auto code = dispatch(c.argv, table);
    EXPECT_EQ(code.has_value(), c.server_calls == 0) << c.argv.back();
    if (code) {
      EXPECT_EQ(*code, c.code) << c.argv.back();
    }
  }
  // `assign` replaces earlier contents, so this is the last `doctor` call. The handler gets
  // neither the program name nor the command name.
  EXPECT_EQ(seen, v({"--json"}));
}

TEST(Binary, VersionAndUsage) {
  // The version is spelled out in three rows, which must change together with the program's
  // version. The third shows that -V takes over even behind a command and its options.
  struct Case {
    const char* args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"-V", 0, "zentu-proxy 0.6.3\n", ""},
      {"--version", 0, "zentu-proxy 0.6.3\n", ""},
      {"doctor --json -V", 0, "zentu-proxy 0.6.3\n", ""},
      {"mcp-wrap --url x", 1, "", "mcp-wrap: --name <server> is required\n"},
      {"mcp-wrap", 1, "", "mcp-wrap: --name <server> is required\n"},
      {"isolate", 1, "",
       "usage: zentu-proxy isolate docker --name <s> --image <img> [--mount path]\xE2\x80\xA6 [--rw-mount "
       "path]\xE2\x80\xA6 "
       "[--egress host]\xE2\x80\xA6 [--cpus 0.5] [--memory 256m] [--secrets-env file] [--out dir]\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_binary(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}
