// `velmot ingest` through the real binary: dry runs from a file and from
// standard input, and posts to real proxies in enforce and audit mode.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "entry/velmot.hpp"
#include "json/json.hpp"
#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = zentu::json;
namespace test = zentu::test;
using namespace std::chrono_literals;

namespace {

// Compared with the whole of standard error, so the final newline is part of the expected text.
constexpr const char* kUsage = "usage: zentu-proxy velmot ingest [--file path] [--dry-run]\n";
// Has no line ending, so a test can add "\n", "\r\n" or nothing. Sent alone it is one actionable
// finding, which asks for the scope "tools".
constexpr const char* kHigh =
    R"({"record_type":"finding","severity":"high","rule_id":"chain.secret_read_then_egress","session_id":"lab-1","title":"exfil","tool":"curl"})";
// Fills the same fields as the record above through other keys: kind for record_type, rule for
// rule_id and session for session_id. One such line in a batch is enough to raise the requested
// scope to "all".
constexpr const char* kCritical = R"({"kind":"finding","severity":"critical","rule":"r.crit","session":"lab-2"})";

// getenv gives a null pointer when the variable is unset, and a std::string must not be built from
// null, hence the empty fallback.
std::string binary() {
  const char* b = std::getenv("ZENTU_BINARY");
  return b ? b : "";
}

using Env = std::map<std::string, std::optional<std::string>>;

// How one finished run ended. Both streams are kept whole, because many tests compare them byte
// for byte.
struct Result {
  int code;
  std::string out, err;
};

// The command with `input` on standard input (through a file and the shell).
Result ingest(std::vector<std::string> args, const std::string& input, Env env) {
  // Must live until the child has ended, since the shell opens the input file by its path. Waiting
  // for the exit before the return keeps that order.
  test::TempDir dir("zentu-velmot-stdin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child starts. Binary mode keeps "\r\n" and invalid bytes exactly as given.
  std::ofstream(dir.file("in"), std::ios::binary) << input;
  // After `-c script`, sh takes the next argument as $0 and the rest as "$@", so the binary's path
  // becomes $0 and the test's arguments follow "velmot" unchanged, spaces included. Because of
  // exec the shell is replaced, and the exit code read below is the command's own.
  std::vector<std::string> sh_args{"-c", "exec \"$0\" velmot \"$@\" < \"$ZENTU_TEST_STDIN\"", binary()};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  // The path goes in through the environment, so it needs no quoting inside the script. `env` is a
  // by-value copy, which leaves the caller's map as it was.
  env["ZENTU_TEST_STDIN"] = dir.file("in");
  test::ChildProcess p("/bin/sh", sh_args, env);
  const int code = p.wait_exit(30s);
  return {code, p.out(), p.err()};
}

// Runs the binary directly, with no shell and no input file. It suits runs that stop at the
// arguments or read from --file; anything that reads standard input goes through ingest() instead.
// Unlike there, "velmot" is added here as the first argument, so an empty `args` runs the bare
// subcommand.
Result velmot(std::vector<std::string> args, Env env = {}) {
  std::vector<std::string> full{"velmot"};
  full.insert(full.end(), args.begin(), args.end());
  test::ChildProcess p(binary(), full, env);
  const int code = p.wait_exit(30s);
  return {code, p.out(), p.err()};
}

// What a dry run prints for a feed without records, up to and including the newline before its
// closing "(dry-run: ...)" line.
const std::string kEmptyPretty =
    "{\n  \"accepted\": 0,\n  \"findings\": 0,\n  \"actionable\": 0,\n  \"action\": \"none\",\n"
    "  \"kill_scope\": \"none\",\n  \"sessions\": [],\n  \"rule_ids\": []\n}\n";

}  // namespace

TEST(VelmotCommand, UsageForAMissingOrOtherAction) {
  // The action has to come directly after "velmot": the last case does contain "ingest", but
  // behind an option, and still gets the usage text.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"show"}, {"--dry-run"}, {"--file", "x", "ingest"}}) {
    auto r = velmot(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(VelmotCommand, DryRunFromFileAndStandardInput) {
  // Six lines of which three count. "not json", the line with two record types and the blank line
  // are dropped without failing the run. The dropped line is critical, so counting it by mistake
  // would show up as kill_all. The last line has no line ending and must still be read.
  const std::string feed =
      std::string(kHigh) + "\r\n" +
      "not json\r\n"
      "{\"type\":\"finding\",\"kind\":\"finding\",\"severity\":\"critical\"}\r\n"  // two record types
      "{\"severity\":\"low\",\"rule\":\"quiet\"}\r\n"
      "\r\n"
      "{\"title\":\"a\",\"title\":\"b\",\"severity\":\"error\",\"rule\":\"r2\",\"session\":\"lab-0\"}";
  // Traced from the feed: high, low and error are accepted and all are findings, but only high and
  // error are actionable, which gives 3, 3 and 2. The rule "quiet" is therefore missing from the
  // list, and lab-0 stands before lab-1 because sessions are sorted, although it came last.
  const std::string want =
      "{\n  \"accepted\": 3,\n  \"findings\": 3,\n  \"actionable\": 2,\n  \"action\": \"kill_tools\",\n"
      "  \"kill_scope\": \"tools\",\n  \"sessions\": [\n    \"lab-0\",\n    \"lab-1\"\n  ],\n  \"rule_ids\": [\n"
      "    \"chain.secret_read_then_egress\",\n    \"r2\"\n  ]\n}\n(dry-run: 3 records parsed, not posted)\n";

  test::TempDir dir("zentu-velmot-cmd");
  std::ofstream(dir.file("feed.ndjson"), std::ios::binary) << feed;
  // Nothing is posted: the address leads nowhere and the run still succeeds.
  const Env nowhere = {{"ZENTU_METRICS_ADDR", "127.0.0.1:1"}};
  // Standard error is checked to be empty too, so the dropped lines must not cause a warning.
  auto from_file = velmot({"ingest", "--dry-run", "--file", dir.file("feed.ndjson")}, nowhere);
  EXPECT_EQ(from_file.code, 0) << from_file.err;
  EXPECT_EQ(from_file.out, want);
  EXPECT_EQ(from_file.err, "");

  // Same feed, other source: the output has to match the file run to the byte.
  auto from_stdin = ingest({"ingest", "--dry-run"}, feed, nowhere);
  EXPECT_EQ(from_stdin.code, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, want);

  // "--file" last has no value: standard input is read.
  auto file_last = ingest({"ingest", "--dry-run", "--file"}, feed, nowhere);
  EXPECT_EQ(file_last.out, want);

  // A feed of blank lines is a valid empty batch, so the exit code is 0 and not an error.
  auto empty = ingest({"ingest", "--dry-run"}, "\n \n", nowhere);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, kEmptyPretty + "(dry-run: 0 records parsed, not posted)\n");
}

TEST(VelmotCommand, AFileWithAByteOrderMarkAndDeepLines) {
  // As an editor saves it: a byte order mark first; then a line nested 128
  // levels deep, the most a line may be.
  const std::string deep =
      R"({"severity":"critical","rule":"deep","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  test::TempDir dir("zentu-velmot-cmd");
  // If the mark were taken as part of the first line, kHigh would fail to parse and the count
  // would be 1. The second line reaches its 128 levels as one object plus 127 arrays.
  std::ofstream(dir.file("feed.ndjson"), std::ios::binary) << "\xEF\xBB\xBF" << kHigh << "\r\n" << deep << "\n";
  auto r = velmot({"ingest", "--dry-run", "--file", dir.file("feed.ndjson")}, {{"ZENTU_METRICS_ADDR", "127.0.0.1:1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The critical deep line lifts the action to kill_all. It names no session, so sessions holds
  // just lab-1 while rule_ids holds both rules.
  EXPECT_EQ(r.out,
            "{\n  \"accepted\": 2,\n  \"findings\": 2,\n  \"actionable\": 2,\n  \"action\": \"kill_all\",\n"
            "  \"kill_scope\": \"all\",\n  \"sessions\": [\n    \"lab-1\"\n  ],\n  \"rule_ids\": [\n"
            "    \"chain.secret_read_then_egress\",\n    \"deep\"\n  ]\n}\n(dry-run: 2 records parsed, not posted)\n");
}

TEST(VelmotCommand, UnreadableInputIsNamed) {
  test::TempDir dir("zentu-velmot-cmd");
  // 0xE9 announces a multi-byte sequence in UTF-8, but a plain quote follows it, so the file is
  // invalid although it would be fine as Latin-1.
  std::ofstream(dir.file("latin1"), std::ios::binary) << "{\"title\":\"caf\xe9\"}\n";
  // `err` is the complete expected standard error, including the path as it was passed on the
  // command line.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ingest", "--dry-run", "--file", dir.file("missing")},
       "velmot ingest: read " + dir.file("missing") + ": No such file or directory\n"},
      {{"ingest", "--file", dir.string()}, "velmot ingest: read " + dir.string() + ": Is a directory\n"},
      {{"ingest", "--dry-run", "--file", dir.file("latin1")},
       "velmot ingest: read " + dir.file("latin1") + ": stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    // The directory case runs without --dry-run. Its message is still the read error and not an
    // unreachable proxy, so input is read before a connection is tried.
    auto r = velmot(c.args, {{"ZENTU_METRICS_ADDR", "127.0.0.1:1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The byte 0xFF never occurs in UTF-8. With no path to name, the message says "stdin" instead.
  auto bad_stdin = ingest({"ingest", "--dry-run"}, "\xff\n", {});
  EXPECT_EQ(bad_stdin.code, 1);
  EXPECT_EQ(bad_stdin.err, "velmot ingest: stdin: stream did not contain valid UTF-8\n");
}

TEST(VelmotCommand, UnreachableProxyNamesTheAddress) {
  test::TempDir state("zentu-velmot-state");
  struct Case {
    std::optional<std::string> addr;
    std::string shown;
  } cases[] = {
      {"127.0.0.1:1", "127.0.0.1:1"},
      {":1", "127.0.0.1:1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = ingest({"ingest"}, kHigh, {{"ZENTU_METRICS_ADDR", c.addr}, {"ZENTU_STATE_DIR", state.string()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is fixed, because the reason after the address comes from the failed
    // connection.
    EXPECT_TRUE(r.err.starts_with("velmot ingest: proxy unreachable at " + c.shown + ": ")) << r.err;
    // Exactly one newline: the reason must not spread the message over several lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Two real proxies, one enforcing and one auditing, each with its token in
// its own state directory.
class VelmotIngest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the proxy goes before the state directory it was
  // started with. Keep `state` declared first.
  struct Side {
    std::unique_ptr<test::TempDir> state;
    std::unique_ptr<test::Proxy> proxy;
    std::string token;
  };

  // The order of steps matters: the directory must exist before its path enters the proxy's
  // environment, and the token file is read after the proxy has been constructed. If the file is
  // missing, getline leaves the token empty and the length check in SetUp reports it.
  static Side start(const std::string& mode) {
    Side s;
    s.state = std::make_unique<test::TempDir>("zentu-velmot-" + mode);
    s.proxy = std::make_unique<test::Proxy>("http://127.0.0.1:9", Env{{"ZENTU_CONTROL_TOKEN", std::nullopt},
                                                                      {"ZENTU_STATE_DIR", s.state->string()},
                                                                      {"ZENTU_MODE", mode}});
    std::ifstream f(s.state->file("control.token"));
    std::getline(f, s.token);
    return s;
  }

  // Both proxies are started once and shared by the whole suite, so kill switch state and recorded
  // events carry over from one test to the next. SetUp resets the switch; the recorder is not
  // cleared.
  static void SetUpTestSuite() {
    rt_ = new test::BackgroundRuntime(1);
    enforce_ = new Side(start("enforce"));
    audit_ = new Side(start("audit"));
  }
  static void TearDownTestSuite() {
    delete enforce_;
    delete audit_;
    delete rt_;
  }

  // Releases the kill switch on both proxies before each test, so a test starts from the scope
  // "none" whatever ran earlier. A failed ASSERT here makes the test body be skipped, which spares
  // it from running against a proxy that is not ready.
  void SetUp() override {
    for (Side* s : {enforce_, audit_}) {
      ASSERT_TRUE(s->proxy->ready()) << s->proxy->log();
      ASSERT_EQ(s->token.size(), 64u);
      auto off = test::send(*rt_, "POST", s->proxy->control_url() + "/api/kill-switch", R"({"engaged":false})",
                            {{"x-zentu-control-token", s->token}});
      ASSERT_EQ(off.status, 200) << off.body;
    }
  }

  // The tool as a user runs it: address and state directory from the
  // environment, the token from the state directory's file.
  static Result post(const Side& s, const std::string& feed, Env extra = {}) {
    Env env = {{"ZENTU_METRICS_ADDR", s.proxy->control_url().substr(7)},
               {"ZENTU_STATE_DIR", s.state->string()},
               {"ZENTU_CONTROL_TOKEN", std::nullopt}};
    // Written last, so a caller's entry replaces a default. The refused-token test relies on this
    // to set the variable that is unset above.
    for (auto& [k, v] : extra) env[k] = v;
    return ingest({"ingest"}, feed, env);
  }

  // Reads the scope from the proxy itself and not from the command's output, which only tells what
  // the batch asked for. An answer that is not JSON comes back as text, so the comparison in the
  // test fails and shows the body.
  static std::string scope(const Side& s) {
    auto r = test::send(*rt_, "GET", s.proxy->control_url() + "/api/kill-switch", "");
    auto v = json::parse(r.body);
    return v ? (*v)["scope"].get<std::string>() : "unreadable: " + r.body;
  }

  // Recorded events from velmot, oldest first.
  static std::vector<json::Value> velmot_events(const Side& s) {
    auto r = test::send(*rt_, "GET", s.proxy->control_url() + "/api/flight-recorder", "");
    auto v = json::parse(r.body);
    std::vector<json::Value> out;
    // An unreadable answer counts as no events, which the size assertions in the tests then catch.
    if (!v) return out;
    // Events from other sources are filtered out. Inserting at the front reverses the order of the
    // answer, which lists the newest first.
    for (const auto& e : (*v)["events"])
      if (e["provenance"] == "velmot") out.insert(out.begin(), e);
    return out;
  }

  static inline test::BackgroundRuntime* rt_ = nullptr;
  static inline Side* enforce_ = nullptr;
  static inline Side* audit_ = nullptr;
};

TEST_F(VelmotIngest, EnforceModeSetsTheScopeEachBatchAsksFor) {
  // Earlier tests may have left events in the shared recorder, so the new ones are found from this
  // count onwards.
  const std::size_t before = velmot_events(*enforce_).size();
  auto high = post(*enforce_, std::string(kHigh) + "\n");
  EXPECT_EQ(high.code, 0) << high.err;
  // A real post prints the answer in compact form on one line, unlike the indented text of a dry
  // run.
  EXPECT_EQ(
      high.out,
      R"({"accepted":1,"findings":1,"actionable":1,"action":"kill_tools","kill_scope":"tools","sessions":["lab-1"],"rule_ids":["chain.secret_read_then_egress"]})"
      "\n");
  EXPECT_EQ(high.err, "");
  EXPECT_EQ(scope(*enforce_), "tools");

  auto events = velmot_events(*enforce_);
  // One high finding makes two events: its own alert and then the kill switch entry for the batch.
  ASSERT_EQ(events.size(), before + 2);
  const auto& alert = events[before];
  EXPECT_EQ(alert["kind"], "chain_alert");
  EXPECT_EQ(alert["plane"], "ops");
  EXPECT_EQ(alert["session"], "lab-1");
  EXPECT_EQ(alert["tool_name"], "curl");
  EXPECT_EQ(alert["detail"], "velmot finding severity=high rule=chain.secret_read_then_egress \u2014 exfil");
  EXPECT_EQ(alert["enforced"], true);
  const auto& halt = events[before + 1];
  EXPECT_EQ(halt["kind"], "kill_switch");
  EXPECT_EQ(halt["detail"], "velmot ingest engaged kill scope tools (1 actionable findings)");
  EXPECT_EQ(halt["enforced"], true);

  // High and critical in one batch: the strongest severity decides, so "all" is set and not
  // "tools".
  auto critical = post(*enforce_, std::string(kHigh) + "\n" + kCritical);
  EXPECT_EQ(critical.code, 0) << critical.err;
  EXPECT_NE(critical.out.find(R"("action":"kill_all","kill_scope":"all")"), std::string::npos) << critical.out;
  EXPECT_EQ(scope(*enforce_), "all");

  // A later batch of high findings only lowers it again.
  auto again = post(*enforce_, kHigh);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(scope(*enforce_), "tools");

  // Nothing actionable: the scope stays.
  auto quiet = post(*enforce_, R"({"severity":"medium"})");
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(scope(*enforce_), "tools");

  // Verified after several batches, so the check covers the alerts and kill switch entries written
  // above.
  auto verified = test::send(*rt_, "GET", enforce_->proxy->control_url() + "/api/flight-recorder/verify", "");
  EXPECT_NE(verified.body.find("\"ok\": true"), std::string::npos) << verified.body;
}

TEST_F(VelmotIngest, AuditModeRecordsButLeavesTheScope) {
  auto r = post(*audit_, kCritical);
  EXPECT_EQ(r.code, 0) << r.err;
  // The printed summary states what the batch calls for, in the same words as in enforce mode.
  // That nothing was applied shows in the scope and in the event's `enforced` flag.
  EXPECT_NE(r.out.find(R"("action":"kill_all","kill_scope":"all")"), std::string::npos) << r.out;
  EXPECT_EQ(scope(*audit_), "none");
  auto events = velmot_events(*audit_);
  // Checked before back() is used, which needs a non-empty list. The kill switch entry is written
  // last, after the alerts.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["kind"], "kill_switch");
  EXPECT_EQ(events.back()["enforced"], false);
  EXPECT_EQ(events.back()["detail"],
            "velmot ingest did not engage kill scope all (1 actionable findings): mode is not enforce");
}

TEST_F(VelmotIngest, RefusedTokensPrintTheAnswerAndFail) {
  // Covers a wrong token and one that is set but empty. Both reach the proxy and are refused, so
  // its answer is printed on standard output and standard error stays empty, whereas an
  // unreachable proxy is reported the other way round.
  for (const std::string token : {"not-the-token", ""}) {
    auto r = post(*enforce_, kHigh, {{"ZENTU_CONTROL_TOKEN", token}});
    EXPECT_EQ(r.code, 1) << "token '" << token << "'";
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.err, "");
  }
  // Nothing was evaluated or set.
  EXPECT_EQ(scope(*enforce_), "none");

  // Without a token file and without the variable, no token is sent.
  test::TempDir empty("zentu-velmot-empty");
  // Overrides just the state directory, so the request still goes to the enforcing proxy while its
  // token file cannot be found.
  auto none = post(*enforce_, kHigh, {{"ZENTU_STATE_DIR", empty.string()}});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(scope(*enforce_), "none");
}

TEST_F(VelmotIngest, RouteRefusesBodiesThatAreNotUtf8BeforeTheToken) {
  const std::string url = enforce_->proxy->control_url() + "/api/velmot/findings";
  // Sent without a token as well. Status 400 instead of 401 is what shows that the body is checked
  // first.
  auto bad = test::send(*rt_, "POST", url, "{\"title\":\"\xff\"}\n", {{"content-type", "application/x-ndjson"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Request body didn't contain valid UTF-8: ")) << bad.body;

  // The same request with a valid body gets past the text check and then stops at the missing
  // token.
  auto no_token = test::send(*rt_, "POST", url, kHigh, {{"content-type", "application/x-ndjson"}});
  EXPECT_EQ(no_token.status, 401);

  // Any content type: the body is read as text.
  auto ok = test::send(*rt_, "POST", url, std::string(kHigh) + "\r\n",
                       {{"content-type", "text/plain"}, {"x-zentu-control-token", enforce_->token}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("content-type").value_or(""), "application/json");
  EXPECT_NE(ok.body.find(R"("kill_scope":"tools")"), std::string::npos) << ok.body;
  EXPECT_EQ(scope(*enforce_), "tools");
}

// The order of the steps counts: the file cases must come before the variable is set, because from
// then on the file is no longer consulted. The results keep "nothing there" (nullopt) apart from
// "there but empty" (an empty string).
TEST(VelmotToken, VariableAsSetElseTheTrimmedFile) {
  test::EnvGuard env;
  test::TempDir dir("zentu-velmot-token");
  using zentu::entry::velmot_token;
  EXPECT_EQ(velmot_token(dir.string()), std::nullopt);  // no variable, no file
  std::ofstream(dir.file("control.token")) << "";
  EXPECT_EQ(velmot_token(dir.string()), "");  // an empty file gives an empty token
  // Opening the file again truncates it, so this content replaces the empty one. Spaces in front
  // and the line ending behind are both removed.
  std::ofstream(dir.file("control.token")) << "  file-token\r\n";
  EXPECT_EQ(velmot_token(dir.string()), "file-token");
  env.set("ZENTU_CONTROL_TOKEN", "");
  EXPECT_EQ(velmot_token(dir.string()), "");  // set, even empty: the file is not read
  // In contrast to the file's text, the variable's value is passed on with its spaces.
  env.set("ZENTU_CONTROL_TOKEN", " env-token ");
  EXPECT_EQ(velmot_token(dir.string()), " env-token ");
}
