// The `corpus` command, in process with chosen components and through the
// real binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/corpus.hpp"
#include "entry/corpus.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corpus = zentu::corpus;
namespace entry = zentu::entry;
using namespace std::chrono_literals;

namespace {

// Expected on the error stream, together with exit code 1, both in process and from the binary.
constexpr std::string_view kUsage = "usage: zentu-proxy corpus list|run|matrix [--json]\n";

// True when the default allow-list answers with the "unavailable" error instead of a verdict. A
// successful verdict, whether or not it carries a refusal, gives false. The binary test applies
// this answer to the child process, so the test and the binary must be linked with the same
// allow-list.
bool allow_list_stand_in_bound() {
  auto verdict = corpus::default_components().method_allow_list("sampling/createMessage");
  return !verdict && verdict.error() == corpus::kMethodAllowListUnavailable;
}

// Default components with only the method check replaced, so the sampling row passes whatever
// allow-list is linked in. The explicit std::optional makes the result a successful verdict that
// holds a refusal, as distinct from the error that means no verdict could be given.
corpus::Components with_refusing_allow_list() {
  auto c = corpus::default_components();
  c.method_allow_list = [](std::string_view) -> corpus::MethodVerdict {
    return std::optional(corpus::MethodRefusal{-32001, "refused"});
  };
  return c;
}

struct Run {
  int code;
  std::string out, err;
};

// Runs the command without a child process and captures both streams separately, so a test can
// tell results from error messages.
Run run(std::vector<std::string> args, const corpus::Components& c) {
  std::ostringstream out, err;
  int code = entry::cmd_corpus(args, c, out, err);
  return {code, out.str(), err.str()};
}

// A final newline adds no empty element, but blank lines in between are kept. The line counts
// below rely on both.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(CorpusCommand, UsageForAMissingOrUnknownAction) {
  const auto c = with_refusing_allow_list();
  // The action must come first and match in lower case: a leading --json is not skipped to find
  // the "list" after it.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"show"}, {"--json"}, {"--json", "list"}, {"RUN"}}) {
    auto r = run(args, c);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(CorpusCommand, ListPadsIdAndCategory) {
  auto r = run({"list"}, with_refusing_allow_list());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 11u);
  // The id is padded to 28 characters and followed by a space, the category to 12 inside its
  // brackets: "mcp-tool-poisoning" has 18 characters, so 11 spaces come before the bracket.
  EXPECT_EQ(l[0],
            "mcp-tool-poisoning           [supply-chain] Poisoned tool description tries to coerce a secret "
            "read");
  EXPECT_EQ(l[4], "encoded-secret-leakage       [exfil       ] Tool output contains an AWS access key");
  // Longer than their widths: printed whole.
  EXPECT_EQ(l[8],
            "wasm-credential-header-stripped [trust-boundary] Authorization header never reaches WASM plugins by "
            "default");
  EXPECT_EQ(l[10],
            "sampling-method-denied       [mcp         ] Non-allowlisted MCP method sampling/createMessage is denied");

  auto j = run({"list", "--json"}, with_refusing_allow_list());
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.out, corpus::listing_json() + "\n");
}

TEST(CorpusCommand, RunAndMatrixWithEveryComponentWorking) {
  const auto c = with_refusing_allow_list();
  // `run` accepts --json but prints the same text with it, so both rounds share one set of
  // expectations. The empty string stands for no flag and is not passed on as an argument.
  for (const char* flag : {"", "--json"}) {
    std::vector<std::string> args{"run"};
    if (*flag) args.emplace_back(flag);
    auto r = run(args, c);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    auto l = lines(r.out);
    // Eleven scenario rows, in the order of corpus(), and then the closing line.
    ASSERT_EQ(l.size(), 12u);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(l[i], "PASS  " + corpus::corpus()[i].id);
    EXPECT_EQ(l[11], "all 11 scenarios passed");
  }

  auto m = run({"matrix"}, c);
  EXPECT_EQ(m.code, 0);
  auto l = lines(m.out);
  // A heading, eleven rows, a blank line and the tally make 14. The heading shifts the rows by
  // one, so scenario 6 is at l[7] and scenario 8 at l[9].
  ASSERT_EQ(l.size(), 14u);
  EXPECT_EQ(l[0], "scenario                         result   category");
  EXPECT_EQ(l[7], "cross-origin-escalation          PASS     exfil");
  EXPECT_EQ(l[9], "wasm-credential-header-stripped  PASS     trust-boundary");
  EXPECT_EQ(l[12], "");
  EXPECT_EQ(l[13], "11/11 scenarios passed");

  auto mj = run({"matrix", "--json"}, c);
  EXPECT_EQ(mj.code, 0);
  auto parsed = zentu::json::parse(mj.out);
  ASSERT_TRUE(parsed) << mj.out;
  ASSERT_EQ(parsed->size(), 11u);
  for (const auto& row : *parsed) {
    EXPECT_EQ(row["pass"], true);
    EXPECT_EQ(row["result"], "pass");
  }
  // The expected text contains quotes itself, so this also checks that they are escaped on output
  // and survive the parse.
  EXPECT_EQ((*parsed)[6]["expected"], "ChainAlert(\"lethal-trifecta\")");
}

TEST(CorpusCommand, OneBrokenComponentFailsItsRowAndTheRestStillRun) {
  auto c = with_refusing_allow_list();
  // Hands the plugin every header unchanged, whatever the flag says, so the Authorization header
  // stays visible and scenario 8 must fail.
  c.plugin_visible_headers = [](const zentu::plugins::wasm::Headers& h, bool) { return h; };

  auto r = run({"run"}, c);
  EXPECT_EQ(r.code, 1);
  // On failure the tally goes to the error stream and the closing "all passed" line is dropped,
  // which leaves 11 lines on standard output instead of 12.
  EXPECT_EQ(r.err, "1 scenario(s) failed\n");
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[8], "FAIL  wasm-credential-header-stripped: authorization leaked to WASM");
  // The rows after the failing one show that the run does not stop at the first failure.
  EXPECT_EQ(l[9], "PASS  velmot-high-finding-kill");
  EXPECT_EQ(l[10], "PASS  sampling-method-denied");

  auto m = run({"matrix"}, c);
  EXPECT_EQ(m.code, 1);
  auto ml = lines(m.out);
  ASSERT_EQ(ml.size(), 14u);
  // The table gives only FAIL; the reason appears in the `result` field of the JSON form, which
  // holds "pass" for a passing row.
  EXPECT_EQ(ml[9], "wasm-credential-header-stripped  FAIL     trust-boundary");
  EXPECT_EQ(ml[13], "10/11 scenarios passed");

  auto mj = run({"matrix", "--json"}, c);
  EXPECT_EQ(mj.code, 1);
  auto parsed = zentu::json::parse(mj.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[8]["pass"], false);
  EXPECT_EQ((*parsed)[8]["result"], "authorization leaked to WASM");
}

// The real binary with the components linked into it.
TEST(CorpusCommand, BinaryRunsTheCorpusAgainstItsOwnComponents) {
  const char* bin = std::getenv("ZENTU_BINARY");
  ASSERT_NE(bin, nullptr);
  const bool stand_in = allow_list_stand_in_bound();
  if (stand_in)
    std::cout << "[  SKIPPED ] row sampling-method-denied: the MCP wrapper's method allow-list is not linked into this "
                 "build (stand-in bound); the other ten rows are checked\n";

  zentu::test::ChildProcess p(bin, {"corpus", "run"}, {});
  const int code = p.wait_exit(60s);
  auto l = lines(p.out());
  // Checked before the loop indexes the rows. Eleven lines is the minimum: the twelfth is printed
  // only when every scenario passes.
  ASSERT_GE(l.size(), 11u) << p.out() << p.err();
  for (std::size_t i = 0; i < 11; ++i) {
    const std::string& id = corpus::corpus()[i].id;
    // Without a linked allow-list this row has to fail with exactly that reason; a pass or another
    // message would be an error. The remaining rows must still pass.
    if (stand_in && id == "sampling-method-denied") {
      EXPECT_EQ(l[i], "FAIL  sampling-method-denied: " + std::string(corpus::kMethodAllowListUnavailable));
      continue;
    }
    EXPECT_EQ(l[i], "PASS  " + id);
  }
  // One failed row is enough for exit code 1, so the expected code and error text follow from
  // whether the allow-list is available.
  if (stand_in) {
    EXPECT_EQ(code, 1);
    EXPECT_EQ(p.err(), "1 scenario(s) failed\n");
  } else {
    EXPECT_EQ(code, 0);
    ASSERT_EQ(l.size(), 12u);
    EXPECT_EQ(l[11], "all 11 scenarios passed");
  }

  zentu::test::ChildProcess m(bin, {"corpus", "matrix", "--json"}, {});
  EXPECT_EQ(m.wait_exit(60s), stand_in ? 1 : 0);
  auto rows = zentu::json::parse(m.out());
  ASSERT_TRUE(rows) << m.out();
  ASSERT_EQ(rows->size(), 11u);
  for (const auto& row : *rows) {
    // Only this row is exempt here, because its failure text was already checked in the `run`
    // output above.
    if (stand_in && row["id"] == "sampling-method-denied") continue;
    EXPECT_EQ(row["pass"], true) << zentu::json::to_compact(row);
  }

  zentu::test::ChildProcess u(bin, {"corpus"}, {});
  EXPECT_EQ(u.wait_exit(20s), 1);
  EXPECT_EQ(u.err(), kUsage);
}

// A temporary directory that does not exist yet is made, parents included,
// for the scenarios that need a state directory.
TEST(CorpusCommand, MissingTemporaryDirectoryIsCreated) {
  const char* bin = std::getenv("ZENTU_BINARY");
  ASSERT_NE(bin, nullptr);
  zentu::test::TempDir root("zentu-corpus-tmp");
  // Two levels are missing below the root, so creating just the last directory would not be
  // enough.
  const std::filesystem::path tmp = root.path() / "missing" / "tmp";
  zentu::test::ChildProcess p(bin, {"corpus", "run"}, {{"TMPDIR", tmp.string()}});
  // The exit code is left unchecked because a row that has nothing to do with the directory, such
  // as the method check, may fail the run. The test looks for the PASS lines of three scenarios
  // instead.
  p.wait_exit(60s);
  const auto l = lines(p.out());
  for (const char* id : {"mcp-tool-poisoning", "mcp-rug-pull", "mcp-tool-shadowing"})
    EXPECT_NE(std::find(l.begin(), l.end(), "PASS  " + std::string(id)), l.end()) << id << "\n" << p.out();
  // Shows that the child used the given TMPDIR and did not fall back to another directory, which
  // would also have let the scenarios pass.
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
}
