// The stdio relay and pump over real pipes, with the test as both the
// client and the server: what is forwarded, answered, withheld, cached and
// re-serialised. "Nothing came" is shown by a later line coming first.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "control_mock.hpp"
#include "mcp/stdio_relay.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::wrap {
namespace {

using test::BackgroundRuntime;
using test::run_on;

// One pipe; the test keeps the end it uses, the relay adopts the other.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  int take_r() { return std::exchange(r, -1); }
  int take_w() { return std::exchange(w, -1); }
  int r, w;
};

// Lines from a descriptor, waiting at most a few seconds for each.
struct Lines {
  explicit Lines(int fd) : fd(fd) {}
  int fd;
  std::string buf;
  std::optional<std::string> next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

class RelayHarness : public ::testing::Test {
 protected:
  void start(std::size_t capacity = 4096) {
    env.set("ZENTU_METRICS_ADDR", control.address());
    env.set("ZENTU_CONTROL_TOKEN", "tok");
    WrapArgs args;
    args.name = "srv";
    args.session = "sess";
    args.state_dir = dir.file("state");
    args.cwd = dir.string();
    // What is relayed, not what the tool gate decides: an auditing wrapper
    // under a policy that allows every call keeps every listed tool and lets
    // every call through.
    env.set("ZENTU_MODE", "audit");
    std::filesystem::create_directories(args.state_dir);
    std::ofstream(args.state_dir + "/zentu-policy.yaml") << "version: 1\ndefaults:\n  credential: allow\n  "
                                                            "destructive: allow\n  exec: allow\n  network: allow\n"
                                                            "  read_only: allow\n  unknown: allow\n  write: "
                                                            "allow\nrules: []\n";
    governance = Governance::create(args, rt.executor()).value();
    relay = std::make_shared<StdioRelay>(capacity);
    relay->governance = governance;
    const int child_in = to_child.take_w(), child_out = from_child.take_r(), client_in = from_client.take_r(),
              client_out = to_client.take_w();
    run_on(rt, [](StdioRelay* relay, int child_in, int client_out) -> http::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      relay->child_in = std::make_shared<ClientOutput>(AsyncFd::adopt(ex, child_in));
      relay->client = std::make_shared<ClientOutput>(AsyncFd::adopt(ex, client_out));
    }(relay.get(), child_in, client_out));
    http::spawn_detached(rt.executor(),
                         [](std::shared_ptr<StdioRelay> relay, int fd, std::promise<void>* done) -> http::Task<void> {
                           LineReader lines(AsyncFd::adopt(co_await boost::asio::this_coro::executor, fd));
                           co_await relay_client_lines(*relay, lines);
                           done->set_value();
                         }(relay, client_in, &relay_done));
    http::spawn_detached(rt.executor(),
                         [](std::shared_ptr<StdioRelay> relay, int fd, std::promise<void>* done) -> http::Task<void> {
                           LineReader lines(AsyncFd::adopt(co_await boost::asio::this_coro::executor, fd));
                           co_await pump_child_stdout(*relay, lines);
                           done->set_value();
                         }(relay, child_out, &pump_done));
  }
  void TearDown() override {
    if (!relay) return;
    ::close(from_client.take_w());
    ::close(to_child.take_r());
    ::close(from_child.take_w());
    relay_done.get_future().wait();
    pump_done.get_future().wait();
    run_on(rt, [](std::shared_ptr<StdioRelay> r) -> http::Task<void> {
      r->child_in->fd().close();
      r->client->fd().close();
      co_return;
    }(relay));
  }

  void client_says(std::string_view line) { write_all(from_client.w, std::string(line) + "\n"); }
  void server_says(std::string_view line) { write_all(from_child.w, std::string(line) + "\n"); }
  std::string client_hears() { return client.next().value_or("<nothing>"); }
  std::string server_hears() { return server.next().value_or("<nothing>"); }

  test::EnvGuard env;
  test::TempDir dir;
  BackgroundRuntime server_rt{1};
  test::ControlMock control{server_rt};
  BackgroundRuntime rt{1};
  Pipe from_client, to_client, to_child, from_child;
  Lines client{to_client.r};
  Lines server{to_child.r};
  std::shared_ptr<Governance> governance;
  std::shared_ptr<StdioRelay> relay;
  std::promise<void> relay_done, pump_done;
};

TEST_F(RelayHarness, ClientLinesForwardedAnsweredOrRefused) {
  start();
  const std::string not_listed =
      R"({"error":{"code":-32001,"message":"[ZENTU] MCP method 'prompts/create' is not allowlisted by mcp-wrap; only initialize/server.discover/ping/tools/resources/prompts/completion/logging/tasks and notifications are relayed"},"id":)";
  struct Case {
    std::string line;
    std::string forwarded;  // what the server gets, empty: nothing
    std::string answer;     // what the client gets, empty: nothing
  } cases[] = {
      {R"({"jsonrpc":"2.0", "id":1,"method":"ping"})", R"({"jsonrpc":"2.0", "id":1,"method":"ping"})", ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\r",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"prompts/create"})", "", not_listed + R"("a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"prompts/create"})", "", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"server.discover"})", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] MCP method 'server.discover' is not allowlisted by mcp-wrap; only initialize/server.discover/ping/tools/resources/prompts/completion/logging/tasks and notifications are relayed"},"id":2,"jsonrpc":"2.0"})"},
      // A line the strict reader refuses never reaches the server.
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a","arguments":{},"name":"b"}})", "",
       R"({"error":{"code":-32700,"message":"[ZENTU] parse error: duplicate_object_key:redacted"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","id":5})", "",
       R"({"error":{"code":-32700,"message":"[ZENTU] parse error: duplicate_object_key:redacted"},"id":5,"jsonrpc":"2.0"})"},
      // Unreadable past its id: answered with that id.
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"} {"x":1})", "",
       R"({"error":{"code":-32700,"message":"[ZENTU] parse error: *)"},
      {"not json", "", ""},
      {"{\"id\":5,\"method\":\"ping\",\"x\":\"\xff\"}", "",
       R"({"error":{"code":-32700,"message":"[ZENTU] parse error: *)"},
      {R"({"id":6,"method":"ping","params":{"n":1e999}})", "",
       R"({"error":{"code":-32700,"message":"[ZENTU] parse error: *)"},
      // Batches and other values without a method.
      {R"([{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}}])", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] only single JSON-RPC requests, notifications and responses are relayed"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7})", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] only single JSON-RPC requests, notifications and responses are relayed"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":7})", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] only single JSON-RPC requests, notifications and responses are relayed"},"id":null,"jsonrpc":"2.0"})"},
      // Answers to requests the server never made are withheld.
      {R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})", "", ""},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"no"}})", "", ""},
  };
  int probe = 0;
  for (const auto& c : cases) {
    client_says(c.line);
    // A probe after each line: whatever the line caused comes before it.
    const std::string p = R"({"jsonrpc":"2.0","id":"probe-)" + std::to_string(++probe) + R"(","method":"ping"})";
    client_says(p);
    if (!c.forwarded.empty()) {
      EXPECT_EQ(server_hears(), c.forwarded) << c.line;
    }
    EXPECT_EQ(server_hears(), p) << c.line;
    if (c.answer.ends_with('*')) {
      const std::string heard = client_hears();
      EXPECT_TRUE(heard.starts_with(c.answer.substr(0, c.answer.size() - 1))) << c.line << " -> " << heard;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(client_hears(), c.answer) << c.line;
    }
    // The server answers the probe; its answer is the client's next line.
    const std::string pong = R"({"jsonrpc":"2.0","id":"probe-)" + std::to_string(probe) + R"(","result":{}})";
    server_says(pong);
    EXPECT_EQ(client_hears(), pong) << c.line;
  }
}

TEST_F(RelayHarness, KillSwitchRefusesRequestsAndSilencesNotifications) {
  start();
  governance->kill_switch = true;
  client_says(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32050,"message":"[ZENTU KILL SWITCH] tool execution halted by operator"},"id":1,"jsonrpc":"2.0"})");
  governance->kill_switch = false;
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
}

TEST_F(RelayHarness, ListRepliesAreCachedSortedAndInvalidated) {
  start();
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  server_says(R"({"result":{"tools":[{"name":"b"},{"name":"a"}],"ttlMs":60000},"jsonrpc":"2.0","id":1})");
  EXPECT_EQ(client_hears(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"b"},{"name":"a"}],"ttlMs":60000}})");
  // Answered from the cache, with the new request's id; nothing forwarded.
  client_says(R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})");
  EXPECT_EQ(client_hears(),
            R"({"id":"two","jsonrpc":"2.0","result":{"tools":[{"name":"b"},{"name":"a"}],"ttlMs":60000}})");
  client_says(R"({"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(client_hears(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"b"},{"name":"a"}],"ttlMs":60000}})");
  // The server says its tools changed: relayed, and the next request goes to it.
  server_says(R"({"method":"notifications/tools/list_changed","jsonrpc":"2.0"})");
  EXPECT_EQ(client_hears(), R"({"method":"notifications/tools/list_changed","jsonrpc":"2.0"})");
  client_says(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  // A reply to a pending prompts/list is re-serialised; any other reply not.
  client_says(R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})");
  client_says(R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"p"}})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"p"}})");
  server_says(R"({"result":{"prompts":[]}, "jsonrpc":"2.0", "id":4})");
  server_says(R"({"result":{"messages":[]}, "jsonrpc":"2.0", "id":5})");
  EXPECT_EQ(client_hears(), R"({"id":4,"jsonrpc":"2.0","result":{"prompts":[]}})");
  EXPECT_EQ(client_hears(), R"({"result":{"messages":[]}, "jsonrpc":"2.0", "id":5})");
}

// A response reaches the client only when it settles a request the client
// made, once; what it answers decides the checks it passes. Every other
// response is withheld and recorded.
TEST_F(RelayHarness, ResponsesPassOnlyWhenTheySettleAWaitingRequest) {
  start();
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(server_hears(),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  // A forged list reply for the id the client will use next, a batch, and
  // a value that is no message: none of them answers anything asked.
  server_says(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"injected"}]}})");
  server_says(R"([{"jsonrpc":"2.0","id":2,"result":{"tools":[]}}])");
  server_says(R"({"jsonrpc":"2.0","id":1})");
  server_says(R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
  // Settled: a second answer is withheld.
  server_says(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"again"}]}})");
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  server_says(R"({"result":{"tools":[{"name":"b"}]},"jsonrpc":"2.0","id":2})");
  // The list reply passes as one: re-serialised by the list processing.
  EXPECT_EQ(client_hears(), R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"name":"b"}]}})");
  EXPECT_EQ(relay->client_requests.size(), 0u);

  std::vector<std::string> withheld;
  for (int i = 0; i < 200 && withheld.size() < 2; ++i) {
    withheld.clear();
    for (const auto& seen : control.seen("/api/mcp-event")) {
      auto e = json::parse(seen.body);
      if (e && e->value("detail", "").starts_with("response from the server withheld"))
        withheld.push_back((*e)["detail"]);
    }
    if (withheld.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Posted side by side: in any order.
  std::sort(withheld.begin(), withheld.end());
  EXPECT_EQ(withheld, (std::vector<std::string>{"response from the server withheld: it answers no pending request (id "
                                                "1)",
                                                "response from the server withheld: it answers no pending request (id "
                                                "2)"}));
}

// The server's requests and the client's answers: an answer passes once,
// and only to a request the server made.
TEST_F(RelayHarness, ClientAnswersPassOnlyToTheServersRequests) {
  start();
  server_says(R"({"jsonrpc":"2.0","id":"r1","method":"roots/list"})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":"r1","method":"roots/list"})");
  client_says(R"({"jsonrpc":"2.0","id":"r2","result":{"roots":[]}})");
  client_says(R"({"jsonrpc":"2.0","id":"r1","result":{"roots":[]}})");
  client_says(R"({"jsonrpc":"2.0","id":"r1","result":{"roots":[{"uri":"file:///"}]}})");
  client_says(R"({"jsonrpc":"2.0","id":"probe","method":"ping"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":"r1","result":{"roots":[]}})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":"probe","method":"ping"})");
  EXPECT_EQ(relay->server_requests.size(), 0u);
}

// Replies are matched as clients match them: the SDK takes "1" for the reply
// to its request 1, so that reply is the list reply, and it settles the
// request. A request of the server that reuses a pending id settles nothing.
TEST_F(RelayHarness, RepliesMatchedAsClientsReadTheirIds) {
  start();
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  server_says(R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  server_says(R"({"result":{"prompts":[],"ttlMs":60000}, "jsonrpc":"2.0", "id":"1"})");
  EXPECT_EQ(client_hears(), R"({"id":"1","jsonrpc":"2.0","result":{"prompts":[],"ttlMs":60000}})");
  EXPECT_EQ(relay->client_requests.size(), 0u);
  // Settled: the same reply with the exact id is withheld.
  server_says(R"({"result":{"prompts":[{"name":"late"}]}, "jsonrpc":"2.0", "id":1})");
  server_says(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
}

TEST_F(RelayHarness, UnreadableServerLinesAreWithheld) {
  start();
  client_says(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(server_hears(),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  client_says(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  client_says(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  server_says("Starting server...");
  server_says("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"x\":\"\xff\"}}");
  server_says(R"({"jsonrpc":"2.0","id":7,"result":{"content":[]},"result":{"content":[{"type":"text","text":"x"}]}})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: duplicate_object_key:redacted"},"id":7,"jsonrpc":"2.0"})");
  // Text after the reply: its id is still read, and the request answered.
  server_says(R"({"jsonrpc":"2.0","id":8,"result":{"tools":[]}} trailing)");
  const std::string heard = client_hears();
  EXPECT_TRUE(heard.starts_with(
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: )"))
      << heard;
  EXPECT_TRUE(heard.ends_with(R"("},"id":8,"jsonrpc":"2.0"})")) << heard;
  // Bytes that are not UTF-8 in the reply to a ping: answered too.
  server_says("{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"x\":\"\xff\"}}");
  EXPECT_TRUE(client_hears().ends_with(R"("},"id":9,"jsonrpc":"2.0"})"));
  // The pump goes on.
  server_says(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  EXPECT_EQ(relay->client_requests.size(), 0u);
}

// At the bound the oldest waiting request leaves, answered with an error,
// and the new one is forwarded; a cancelled request leaves first, without
// an answer (nobody waits for it).
TEST_F(RelayHarness, PendingRequestsAreBounded) {
  start(2);
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})");
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a"}})");
  client_says(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] request dropped: too many requests waiting for the MCP server"},"id":1,"jsonrpc":"2.0"})");
  client_says(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  client_says(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})");
  client_says(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] request dropped: too many requests waiting for the MCP server"},"id":2,"jsonrpc":"2.0"})");
  for (const char* line :
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a"}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
        R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":5,"method":"ping"})"})
    EXPECT_EQ(server_hears(), line);
  server_says(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(relay->client_requests.size(), 1u);
}

// The table alone, on a clock of the test's own.
TEST(PendingRequests, SettleOnceCancelWithGraceEvictOldest) {
  using P = PendingRequests<int>;
  const auto t0 = P::Clock::time_point{} + std::chrono::hours(1);
  P table(3, std::chrono::seconds(5));
  EXPECT_FALSE(table.insert(json::Value(1), 10, t0));
  EXPECT_FALSE(table.insert(json::Value("a"), 20, t0));
  // Matched loosely ("1" for 1) and settled: the exact id no longer is.
  auto m = table.settle(json::Value("1"), t0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, json::Value(1));
  EXPECT_EQ(m->value, 10);
  EXPECT_FALSE(table.settle(json::Value(1), t0));
  // A cancelled request can still be answered within the grace, and leaves
  // after it.
  EXPECT_FALSE(table.insert(json::Value(2), 30, t0));
  EXPECT_TRUE(table.cancel(json::Value(2), t0));
  EXPECT_FALSE(table.cancel(json::Value(99), t0));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.settle(json::Value(2), t0 + std::chrono::seconds(6)));
  EXPECT_EQ(table.size(), 1u);
  // Full: a cancelled entry leaves before the oldest waiting one.
  EXPECT_FALSE(table.insert(json::Value(3), 40, t0));
  EXPECT_TRUE(table.cancel(json::Value(3), t0));
  EXPECT_FALSE(table.insert(json::Value(4), 50, t0));
  auto evicted = table.insert(json::Value(5), 60, t0);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->id, json::Value(3));
  EXPECT_TRUE(evicted->cancelled);
  evicted = table.insert(json::Value(6), 70, t0);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->id, json::Value("a"));
  EXPECT_FALSE(evicted->cancelled);
  // A reused id takes its entry's place without evicting anything.
  EXPECT_FALSE(table.insert(json::Value(6), 71, t0));
  EXPECT_EQ(table.settle(json::Value(6), t0)->value, 71);
  EXPECT_EQ(table.take_all().size(), 2u);
  EXPECT_EQ(table.size(), 0u);
}

// Lines over the limit are skipped, their ids read on the way: the request,
// or the request the reply answers, gets an error; the relay goes on.
TEST_F(RelayHarness, OversizedLinesAreAnsweredWithoutStopping) {
  start();
  client_says(std::string(LineReader::kMaxLine + 1, ' ') + R"({"id":1,"method":"ping"})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32700,"message":"[ZENTU] parse error: line longer than 16777216 bytes"},"id":1,"jsonrpc":"2.0"})");
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  server_says(R"({"jsonrpc":"2.0","result":{"pad":")" + std::string(LineReader::kMaxLine, 'x') + R"("},"id":2})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: line longer than 16777216 bytes"},"id":2,"jsonrpc":"2.0"})");
  // Answered once: the reply that follows is withheld.
  server_says(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  client_says(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  server_says(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

}  // namespace
}  // namespace zentu::mcp::wrap
