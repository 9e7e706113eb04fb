// The control-API reporter against a scripted control listener: the client
// convention, event posts and the event log, approval and label questions,
// the kill-switch scope and schema telemetry in batches.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

#include "control_mock.hpp"
#include "mcp/report.hpp"
#include "schema/telemetry.hpp"
#include "support/env_guard.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::report {
namespace {

using test::BackgroundRuntime;
using test::ControlMock;
using test::run_on;

json::Value js(std::string_view text) { return json::parse(text).value(); }

// The log holds one JSON value per line. A missing file gives an empty list, because the first
// read already fails.
std::vector<json::Value> log_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<json::Value> out;
  for (std::string line; std::getline(in, line);) out.push_back(js(line));
  return out;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Encoding works on bytes, with upper-case hex digits: the two UTF-8 bytes of one accented letter
// become two escapes. A space becomes %20 and never a plus, and a real plus becomes %2B.
TEST(Urlencode, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(urlencode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(urlencode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(urlencode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(urlencode("sha256:ab&x=1+2"), "sha256%3Aab%26x%3D1%2B2");
  EXPECT_EQ(urlencode(""), "");
}

TEST(ReporterConvention, AddressTokenAndLog) {
  test::EnvGuard env;
  test::TempDir dir;
  BackgroundRuntime rt(1);
  struct Case {
    std::optional<std::string> addr;
    const char* base;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:9090"},
      {":9191", "http://127.0.0.1:9191"},
      {"proxy.local:7000", "http://proxy.local:7000"},
  };
  for (const auto& c : cases) {
    // The variable has to be in place before create is called, since a new reporter is made for
    // each case.
    if (c.addr) env.set("ZENTU_METRICS_ADDR", *c.addr);
    else env.unset("ZENTU_METRICS_ADDR");
    EXPECT_EQ(Reporter::create(rt.executor(), dir.string(), "s").base(), c.base);
  }
  auto r = Reporter::create(rt.executor(), dir.string(), "sess");
  EXPECT_EQ(r.events_path(), dir.path() / "mcp-events.jsonl");
  EXPECT_EQ(r.session(), "sess");
  EXPECT_EQ(r.token(), std::nullopt);
  std::ofstream(dir.file("control.token")) << "from-file\n";
  // A token of spaces only counts as unset, so the file is used, and its line ending is cut off.
  env.set("ZENTU_CONTROL_TOKEN", "   ");
  EXPECT_EQ(Reporter::create(rt.executor(), dir.string(), "s").token(), "from-file");
  env.set("ZENTU_CONTROL_TOKEN", " env ");
  // A token in the environment wins over the file and keeps its spaces.
  EXPECT_EQ(Reporter::create(rt.executor(), dir.string(), "s").token(), " env ");
}

// The reporter and the mock have a runtime each, so a test can block the reporter's thread while
// the mock still answers. The mock is declared after its runtime and is therefore destroyed before
// it.
struct ReporterFixture : ::testing::Test {
  test::EnvGuard env;
  test::TempDir dir;
  BackgroundRuntime rt{1};
  BackgroundRuntime server_rt{1};
  ControlMock control{server_rt};

  // Both variables are set before create, so the reporter talks to the mock and carries the token
  // tok.
  Reporter reporter(const std::string& session = "sess-1") {
    env.set("ZENTU_METRICS_ADDR", control.address());
    env.set("ZENTU_CONTROL_TOKEN", "tok");
    return Reporter::create(rt.executor(), dir.string(), session);
  }
  // Reports on the reporter's own runtime, then waits for the posts.
  void report_all(const Reporter& r, std::vector<json::Value> events) {
    // The lambda captures nothing and takes its values as parameters: a coroutine copies those
    // into its frame, while captures would stay in the lambda object, which may be gone when it
    // resumes.
    run_on(rt, [](Reporter r, std::vector<json::Value> events) -> http::Task<void> {
      for (auto& e : events) r.report(std::move(e));
      // report only starts the posts; without this wait a test could look before they arrive.
      co_await r.drain(std::chrono::seconds(10));
    }(r, std::move(events)));
  }
};

TEST_F(ReporterFixture, PostsEventsWithTheSessionAndToken) {
  auto r = reporter();
  // The first event gets the reporter's session, the second keeps its own, and the array, which
  // cannot hold one, goes out unchanged.
  report_all(r,
             {js(R"({"kind":"tool_call","tool_name":"a"})"), js(R"({"kind":"x","session":"their own"})"), js("[1,2]")});
  auto posts = control.seen("/api/mcp-event");
  ASSERT_EQ(posts.size(), 3u);
  // Posts may arrive in any order, so the bodies are compared without regard to it.
  std::multiset<std::string> bodies;
  for (const auto& p : posts) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.headers.get("x-zentu-control-token"), "tok");
    EXPECT_EQ(p.headers.get("content-type"), "application/json");
    bodies.insert(p.body);
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{R"({"kind":"tool_call","session":"sess-1","tool_name":"a"})",
                                                R"({"kind":"x","session":"their own"})", "[1,2]"}));
  // An event the proxy accepted is not logged as well.
  EXPECT_FALSE(std::filesystem::exists(r.events_path()));
}

TEST_F(ReporterFixture, RefusedPostsGoToTheOwnerOnlyLog) {
  auto r = reporter();
  control.answer("/api/mcp-event", {500, "{}"});
  // An older log with wider permissions is made owner-only.
  std::ofstream(r.events_path()) << R"({"old":true})"
                                 << "\n";
  ::chmod(r.events_path().c_str(), 0644);
  // Each call waits for its post before the next begins, which fixes the order of the log lines.
  report_all(r, {js(R"({"n":1})")});
  report_all(r, {js(R"({"n":2})")});
  control.answer("/api/mcp-event", {201, "{}"});
  report_all(r, {js(R"({"n":3})")});
  // The older line stays, the two refused events follow it, and the third is absent because its
  // post was answered with 201.
  EXPECT_EQ(log_lines(r.events_path()),
            (std::vector<json::Value>{js(R"({"old":true})"), js(R"({"n":1,"session":"sess-1"})"),
                                      js(R"({"n":2,"session":"sess-1"})")}));
  EXPECT_EQ(mode_of(r.events_path()), 0600u);
}

TEST_F(ReporterFixture, UnreachableProxyLogsInANewFolder) {
  // Nothing is expected to listen on port 1, so connecting fails and the event goes to the log.
  env.set("ZENTU_METRICS_ADDR", "127.0.0.1:1");
  // Neither of these two folders exists yet; writing the log has to create both.
  const std::string state = dir.file("new/state");
  auto r = Reporter::create(rt.executor(), state, "s");
  report_all(r, {js(R"({"kind":"tool_discovery"})")});
  EXPECT_EQ(log_lines(r.events_path()), (std::vector<json::Value>{js(R"({"kind":"tool_discovery","session":"s"})")}));
  EXPECT_EQ(mode_of(r.events_path()), 0600u);
}

// A proxy that takes the connection and never answers: at exit the event in
// flight is logged once the wait is over, and not again when its post fails.
TEST_F(ReporterFixture, DrainLogsWhatIsStillInFlight) {
  // Held by pointer so that the test can close the server halfway through.
  auto silent = std::make_unique<test::SilentServer>();
  env.set("ZENTU_METRICS_ADDR", "127.0.0.1:" + std::to_string(silent->port()));
  auto r = Reporter::create(rt.executor(), dir.string(), "s");
  run_on(rt, [](Reporter r) -> http::Task<void> {
    r.report(json::Value{{"last", true}});
    // The server never answers, so the wait runs its full 100 ms and the event is then written to
    // the log.
    co_await r.drain(std::chrono::milliseconds(100));
  }(r));
  const std::vector<json::Value> logged = {js(R"({"last":true,"session":"s"})")};
  EXPECT_EQ(log_lines(r.events_path()), logged);
  silent.reset();  // the post now fails at once
  // This gives the failing post time to finish. A second line in the log would mean the event was
  // recorded twice.
  run_on(rt, http::sleep_for(std::chrono::milliseconds(300)));
  EXPECT_EQ(log_lines(r.events_path()), logged);
}

TEST_F(ReporterFixture, ApprovalQuestion) {
  // The space, the slash and the accented letter all need encoding in the query checked below.
  auto r = reporter("s 1/é");
  using Answer = ControlMock::Answer;
  // Only the JSON value true grants: the text "true" and a body that is no JSON both count as a
  // refusal.
  const std::pair<Answer, bool> cases[] = {
      {{200, R"({"granted":true})"}, true},          {{200, R"({"granted":false})"}, false},
      {{200, R"({"granted":"true"})"}, false},       {{200, "not json"}, false},
      {{401, R"({"title":"Unauthorized"})"}, false}, {{500, R"({"granted":true})"}, true},
  };
  for (const auto& [answer, granted] : cases) {
    control.answer("/api/approvals/check", answer);
    EXPECT_EQ(run_on(rt, r.check_approval("fs", "write file", "sha256:ab", "", "sha256:cd", "ask: writes")), granted)
        << answer.body;
  }
  auto asked = control.seen("/api/approvals/check").back();
  EXPECT_EQ(asked.method, "GET");
  // The empty task id is still sent, as a parameter with no value.
  EXPECT_EQ(asked.target,
            "/api/approvals/check?server=fs&tool=write%20file&args_hash=sha256%3Aab&task_id=&schema_digest=sha256%3Acd"
            "&session=s%201%2F%C3%A9&reason=ask%3A%20writes");
  EXPECT_EQ(asked.headers.get("x-zentu-control-token"), "tok");
  env.set("ZENTU_METRICS_ADDR", "127.0.0.1:1");
  auto down = Reporter::create(rt.executor(), dir.string(), "s");
  // When the proxy cannot be reached, the answer is no.
  EXPECT_FALSE(run_on(rt, down.check_approval("a", "b", "c", "d", "e", "f")));
}

TEST_F(ReporterFixture, SessionLabels) {
  auto r = reporter("a&b");
  using Labels = std::vector<std::string>;
  // Entries that are not text are dropped and the rest keep their order. A body of the wrong
  // shape, or one that does not parse, gives no labels and no error.
  const std::pair<const char*, Labels> cases[] = {
      {R"({"session":"a&b","labels":[1,"untrusted_web",null,"sensitive_read"]})", {"untrusted_web", "sensitive_read"}},
      {R"({"labels":"x"})", {}},
      {R"({"session":"a&b"})", {}},
      {"[]", {}},
      {"oops", {}},
  };
  for (const auto& [body, labels] : cases) {
    control.answer("/api/session-labels", {200, body});
    EXPECT_EQ(run_on(rt, r.session_labels()), labels) << body;
  }
  auto asked = control.seen("/api/session-labels").back();
  EXPECT_EQ(asked.target, "/api/session-labels?session=a%26b");
  // This reporter does have a token, but the label question is sent without it.
  EXPECT_FALSE(asked.headers.contains("x-zentu-control-token"));
}

TEST_F(ReporterFixture, KillSwitchScope) {
  auto r = reporter();
  // The scope is returned exactly as sent, with its capitals and trailing space, and whatever
  // engaged says. A missing scope, one that is no text and an unreadable body give no value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"engaged":true,"scope":"ALL "})", "ALL "},
      {R"({"scope":"none"})", "none"},
      {R"({"engaged":true})", std::nullopt},
      {R"({"scope":3})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& [body, scope] : cases) {
    control.answer("/api/kill-switch", {200, body});
    EXPECT_EQ(run_on(rt, r.kill_switch_scope()), scope) << body;
  }
  EXPECT_FALSE(control.seen("/api/kill-switch").back().headers.contains("x-zentu-control-token"));
}

// 300 events produced while the posting task cannot run: 256 are queued, the
// rest lost, and they leave in batches of at most 64.
TEST_F(ReporterFixture, SchemaTelemetryInBoundedBatches) {
  auto r = reporter();
  // held tells the test that the reporter's thread is taken; release lets that thread go again.
  std::promise<void> held, release;
  auto released = release.get_future().share();
  // Holds the reporter's only thread while the events are produced.
  http::spawn_detached(rt.executor(),
                       [](Reporter r, std::promise<void>* held, std::shared_future<void> released) -> http::Task<void> {
                         // Attaching comes before the signal, so the queue is in place when the
                         // first event is produced.
                         r.attach_schema_telemetry();
                         held->set_value();
                         // This blocks the thread on purpose. Awaiting instead would free it for
                         // the posting task, and the queue might never fill.
                         released.wait();
                         co_return;
                       }(r, &held, released));
  held.get_future().wait();
  // Event i lasts one second plus i nanoseconds, so each can be told apart by its duration.
  for (int i = 0; i < 300; ++i)
    zentu_schema::telemetry::record_validation_latency(util::Duration{1, static_cast<std::uint32_t>(i)});
  release.set_value();
  std::vector<test::ControlMock::Seen> batches;
  // Polls for about five seconds at most and stops as soon as 256 events have arrived.
  for (int i = 0; i < 500; ++i) {
    batches = control.seen("/api/schema-telemetry");
    std::size_t total = 0;
    for (const auto& b : batches) total += js(b.body).size();
    if (total >= 256) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t total = 0;
  for (const auto& b : batches) {
    const auto batch = js(b.body);
    ASSERT_TRUE(batch.is_array());
    EXPECT_LE(batch.size(), 64u);
    EXPECT_EQ(b.headers.get("x-zentu-control-token"), "tok");
    total += batch.size();
  }
  // Of the 300 events, 44 found the queue full. At 64 to a batch, the 256 need at least four
  // posts.
  EXPECT_EQ(total, 256u);
  // The first event sent is number 0, so it is the newest that are lost. Had the oldest been
  // dropped, the duration here would be 1000000044.
  EXPECT_EQ(js(batches.front().body).front(), js(R"({"duration_ns":1000000000,"kind":"validation_latency"})"));
}

}  // namespace
}  // namespace zentu::mcp::report
