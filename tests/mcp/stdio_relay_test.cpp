// The stdio relay and pump over real pipes, with the test as both the
// client and the server: what is forwarded, answered, withheld, cached and
// re-serialised. "Nothing came" is shown by a later line coming first.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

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
      relay->child_in = AsyncFd::adopt(ex, child_in);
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
      r->child_in->close();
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
      // Trailing text: no reader finds an id to answer.
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"} {"x":1})", "", ""},
      {"not json", "", ""},
      {"{\"id\":5,\"method\":\"ping\",\"x\":\"\xff\"}", "", ""},
      // Batches and other values without a method.
      {R"([{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}}])", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] only single JSON-RPC requests, notifications and responses are relayed"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7})", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] only single JSON-RPC requests, notifications and responses are relayed"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":7})", "",
       R"({"error":{"code":-32001,"message":"[ZENTU] only single JSON-RPC requests, notifications and responses are relayed"},"id":null,"jsonrpc":"2.0"})"},
      // The client's answers to the server's requests go through unchanged.
      {R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})",
       R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})", ""},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"no"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"no"}})", ""},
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
    if (!c.answer.empty()) {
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

// Replies are matched as clients match them: the SDK takes "1" for the reply
// to its request 1, so that reply is a list reply too. A request of the
// server that reuses a pending id settles nothing.
TEST_F(RelayHarness, RepliesMatchedAsClientsReadTheirIds) {
  start();
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  server_says(R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  server_says(R"({"result":{"prompts":[],"ttlMs":60000}, "jsonrpc":"2.0", "id":"1"})");
  EXPECT_EQ(client_hears(), R"({"id":"1","jsonrpc":"2.0","result":{"prompts":[],"ttlMs":60000}})");
  // The request stays filed for a client that compares ids exactly.
  server_says(R"({"result":{"prompts":[]}, "jsonrpc":"2.0", "id":1.0})");
  EXPECT_EQ(client_hears(), R"({"id":1.0,"jsonrpc":"2.0","result":{"prompts":[]}})");
  server_says(R"({"result":{"prompts":[]}, "jsonrpc":"2.0", "id":1})");
  EXPECT_EQ(client_hears(), R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})");
  // Settled now: the same reply again passes as it came.
  server_says(R"({"result":{"prompts":[]}, "jsonrpc":"2.0", "id":1})");
  EXPECT_EQ(client_hears(), R"({"result":{"prompts":[]}, "jsonrpc":"2.0", "id":1})");
  EXPECT_EQ(relay->pending_lists.size(), 0u);
}

TEST_F(RelayHarness, UnreadableServerLinesAreWithheld) {
  start();
  client_says(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(server_hears(),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  client_says(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  server_says("Starting server...");
  server_says("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"x\":\"\xff\"}}");
  server_says(R"({"jsonrpc":"2.0","id":7,"result":{"content":[]},"result":{"content":[{"type":"text","text":"x"}]}})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: duplicate_object_key:redacted"},"id":7,"jsonrpc":"2.0"})");
  // No reader finds the id of a line with trailing text: the request stays.
  server_says(R"({"jsonrpc":"2.0","id":8,"result":{"tools":[]}} trailing)");
  // The list request answered by its string form: the error has its own id.
  server_says(R"({"jsonrpc":"2.0","id":"8","result":{"tools":[]},"id":"8"})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: duplicate_object_key:redacted"},"id":8,"jsonrpc":"2.0"})");
  // The pump goes on.
  server_says(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  EXPECT_EQ(relay->pending_calls.size(), 0u);
  EXPECT_EQ(relay->pending_lists.size(), 1u);
}

TEST_F(RelayHarness, PendingRequestsAreBounded) {
  start(2);
  client_says(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})");
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a"}})");
  client_says(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] too many tool calls waiting for the server"},"id":3,"jsonrpc":"2.0"})");
  // A reused id takes its old place.
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"b"}})");
  client_says(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})");
  client_says(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})");
  client_says(R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})");
  EXPECT_EQ(
      client_hears(),
      R"({"error":{"code":-32001,"message":"[ZENTU] too many list requests waiting for the server"},"id":6,"jsonrpc":"2.0"})");
  for (const char* line : {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})",
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a"}})",
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"b"}})",
                           R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
                           R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})"})
    EXPECT_EQ(server_hears(), line);
  EXPECT_EQ(relay->pending_calls.size(), 2u);
}

TEST_F(RelayHarness, OversizedLinesAreSkippedWithoutStopping) {
  start();
  client_says(std::string(LineReader::kMaxLine + 1, ' ') + R"({"id":1,"method":"ping"})");
  client_says(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(server_hears(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  server_says(R"({"jsonrpc":"2.0","id":2,"result":{"pad":")" + std::string(LineReader::kMaxLine, 'x') + R"("}})");
  server_says(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(client_hears(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

}  // namespace
}  // namespace zentu::mcp::wrap
