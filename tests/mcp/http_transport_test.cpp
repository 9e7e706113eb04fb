// mcp-wrap --url through the real binary: against an endpoint the test
// scripts (what is sent, with which headers, and what the client gets back
// from JSON bodies and event streams), against no endpoint at all, and
// against the everything server, with the SDK's client on the wrapper's
// stdio and the real proxy on its control side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "control_mock.hpp"
#include "mcp/http_transport.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::wrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

std::string binary() {
  const char* b = std::getenv("ZENTU_BINARY");
  return b ? b : "";
}
fs::path node_modules() {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  return fs::path(src ? src : "") / "third_party" / "node" / "node_modules";
}
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value("<not json: " + std::string(text) + ">");
}

TEST(EventStream, DataLinesOfAnEventMakeOneMessage) {
  struct Case {
    const char* body;
    std::vector<std::string> messages;
  } cases[] = {
      // A priming event without data, then two events of one data line.
      {"id: p\ndata: \n\nevent: message\ndata: {\"a\":1}\n\nevent: message\ndata: {\"b\":2}\n\n",
       {R"({"a":1})", R"({"b":2})"}},
      // One message over three data lines, with CRLF line ends.
      {"event: message\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata:  \"id\":2,\r\ndata: \"result\":{}}\r\n\r\n",
       {"{\"jsonrpc\":\"2.0\",\n \"id\":2,\n\"result\":{}}"}},
      // Comments, retry times and fields that are not data carry nothing.
      {": keep-alive\nretry: 10\ndatum: x\nid: 7\n\n", {}},
      // A field "data" without a colon is an empty data line.
      {"data\ndata: x\n\n", {"x"}},
      // The last event counts without its blank line; blank data does not.
      {"data:  \t\n\ndata:{\"c\":3}", {R"({"c":3})"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_stream_messages(c.body), c.messages) << c.body;
}

// CR, LF and CRLF each end a line, wherever the bytes are cut: a CR at the
// end of one read and the LF at the start of the next are one line end.
TEST(EventStream, LineEndsHoldWhereverTheBytesAreCut) {
  struct Case {
    std::string body;
    std::vector<std::string> messages;
  } cases[] = {
      {"data: {\"a\":1}\r\rdata: {\"b\":2}\r\r", {R"({"a":1})", R"({"b":2})"}},
      {"data: x\r\n\r\ndata: y\n\ndata: z\r\r", {"x", "y", "z"}},
      // Two data lines ended by CR: one message over two lines.
      {"event: message\rdata: 1\rdata: 2\r\r", {"1\n2"}},
      // CRLF CR: the second CR is a blank line, so the event ends there.
      {"data: p\r\n\rdata: q\n\n", {"p", "q"}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EventStreamDecoder decoder;
      std::vector<EventStreamDecoder::Message> got;
      decoder.feed(std::string_view(c.body).substr(0, cut), got);
      decoder.feed(std::string_view(c.body).substr(cut), got);
      decoder.finish(got);
      std::vector<std::string> texts;
      for (const auto& m : got) texts.push_back(m.text);
      EXPECT_EQ(texts, c.messages) << c.body << " cut at " << cut;
    }
  }
}

// An event over the bound becomes one message marked too large, and the
// events after it are read as usual, byte by byte too.
TEST(EventStream, AnEventOverTheBoundIsMarkedAndSkipped) {
  const std::string body =
      "data: 0123456789\n\ndata: 0123\ndata: 456789\n\n: " + std::string(40, 'c') + "\n\ndata: ok\n\n";
  for (const std::size_t step : {body.size(), std::size_t{1}}) {
    EventStreamDecoder decoder(16);
    std::vector<EventStreamDecoder::Message> got;
    for (std::size_t i = 0; i < body.size(); i += step) decoder.feed(std::string_view(body).substr(i, step), got);
    decoder.finish(got);
    ASSERT_EQ(got.size(), 4u) << step;
    EXPECT_FALSE(got[0].too_large);
    EXPECT_EQ(got[0].text, "0123456789");
    EXPECT_TRUE(got[1].too_large);  // two data lines, over 16 bytes together
    EXPECT_TRUE(got[2].too_large);  // a comment counts as well
    EXPECT_FALSE(got[3].too_large);
    EXPECT_EQ(got[3].text, "ok");
  }
}

// A Streamable HTTP endpoint whose replies the test scripts, one per request
// in order (202 without a body once the script is used up); it keeps every
// request it sees.
class ScriptedEndpoint {
 public:
  struct Reply {
    Reply(std::uint16_t s = 200, std::string type = "application/json", std::string text = "", http::Headers h = {})
        : status(s), content_type(std::move(type)), body(std::move(text)), headers(std::move(h)) {}
    std::uint16_t status = 200;
    std::string content_type = "application/json";
    std::string body;
    http::Headers headers;
    // Instead of `body`: streamed, and broken off after its first chunk.
    bool broken = false;
    // Instead of `body`: this many MiB of filler.
    std::size_t mebibytes = 0;
    // Instead of `body`: streamed piece by piece, each piece once a request
    // holding its `after` text has come (when it has one); then the stream
    // ends, or with `stays_open` it never does.
    struct Piece {
      Piece(std::string b, std::string a = "") : bytes(std::move(b)), after(std::move(a)) {}
      std::string bytes;
      std::string after;
    };
    std::vector<Piece> pieces;
    bool stays_open = false;
  };

  explicit ScriptedEndpoint(test::BackgroundRuntime& rt) {
    http::Router r;
    r.fallback([this](http::Request req) -> http::Task<http::Response> {
      Reply reply{202, "", "", {}};
      {
        std::lock_guard lock(mu_);
        auto& script = req.method == "GET" ? get_script_ : script_;
        // The server's own stream is not offered unless scripted.
        if (req.method == "GET") reply = Reply{405, "", "", {}};
        (req.method == "GET" ? gets_ : seen_).push_back(req);
        if (!script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        }
      }
      http::Response res(reply.status);
      if (!reply.pieces.empty())
        res = http::Response::streamed(reply.status,
                                       std::make_unique<Pieces>(this, std::move(reply.pieces), reply.stays_open));
      else if (reply.broken) res = http::Response::streamed(reply.status, std::make_unique<Broken>());
      else if (reply.mebibytes > 0)
        res = http::Response::streamed(reply.status, std::make_unique<Filler>(reply.mebibytes));
      else if (!reply.body.empty()) res = http::Response::bytes(reply.status, reply.body, reply.content_type);
      if (!reply.content_type.empty()) res.headers.set("content-type", reply.content_type);
      for (const auto& h : reply.headers) res.headers.add(h.name, h.value);
      co_return res;
    });
    server_ = *http::Server::bind(rt.executor(), {"127.0.0.1", 0}, std::move(r));
    http::spawn_detached(rt.executor(), [](std::shared_ptr<http::Server> s) -> boost::asio::awaitable<void> {
      (void)co_await s->serve();
    }(server_));
  }
  ~ScriptedEndpoint() { server_->stop(); }

  std::string url() const { return "http://" + server_->local_address().to_string() + "/mcp"; }
  void then(Reply r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  void then_json(std::string body, http::Headers headers = {}) {
    Reply r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    then(std::move(r));
  }
  void then_events(std::string body) {
    Reply r;
    r.content_type = "text/event-stream";
    r.body = std::move(body);
    then(std::move(r));
  }
  // The next reply to a GET (the server's own stream).
  void then_get(Reply r) {
    std::lock_guard lock(mu_);
    get_script_.push_back(std::move(r));
  }
  // The POSTs, in the order they came.
  std::vector<http::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<http::Request> gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }
  bool has_seen(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& r : seen_)
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Pieces : http::BodyStream {
    Pieces(ScriptedEndpoint* e, std::vector<Reply::Piece> p, bool open)
        : endpoint(e), pieces(std::move(p)), stays_open(open) {}
    ScriptedEndpoint* endpoint;
    std::vector<Reply::Piece> pieces;
    bool stays_open;
    std::size_t next_piece = 0;
    http::Task<std::optional<http::StreamChunk>> next() override {
      if (next_piece == pieces.size()) {
        if (!stays_open) co_return std::nullopt;
        for (;;) co_await http::sleep_for(1h);
      }
      auto& piece = pieces[next_piece++];
      // A hang bound of the fixture, not a speed check.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!piece.after.empty() && !endpoint->has_seen(piece.after) && std::chrono::steady_clock::now() < deadline)
        co_await http::sleep_for(10ms);
      co_return http::StreamChunk(std::move(piece.bytes));
    }
  };

  struct Broken : http::BodyStream {
    int step = 0;
    http::Task<std::optional<http::StreamChunk>> next() override {
      if (step++ == 0) co_return http::StreamChunk(std::string(R"({"jsonrpc":"2.0","id":)"));
      co_return http::StreamChunk(util::unexpected(http::StreamError{"broken off"}));
    }
  };
  struct Filler : http::BodyStream {
    explicit Filler(std::size_t n) : left(n) {}
    std::size_t left;
    http::Task<std::optional<http::StreamChunk>> next() override {
      if (left == 0) co_return std::nullopt;
      --left;
      co_return http::StreamChunk(std::string(1024 * 1024, ' '));
    }
  };

  std::shared_ptr<http::Server> server_;
  std::mutex mu_;
  std::deque<Reply> script_;
  std::deque<Reply> get_script_;
  std::vector<http::Request> seen_;
  std::vector<http::Request> gets_;
};

http::Headers session_header(std::string id) {
  http::Headers h;
  h.add("mcp-session-id", std::move(id));
  return h;
}

std::string header(const http::Request& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : "<none>";
}

class HttpWrap : public ::testing::Test {
 protected:
  struct Run {
    int exit_code = -1;
    std::vector<std::string> lines;  // what the client got
    std::string err;
  };

  Env wrapper_env() const {
    return {{"HOME", dir.string()},
            {"ZENTU_STATE_DIR", dir.file("state")},
            {"ZENTU_METRICS_ADDR", control_addr},
            {"ZENTU_CONTROL_TOKEN", "tok"},
            {"ZENTU_MODE", mode},
            {"ZENTU_ENFORCEMENT_MODE", std::nullopt},
            {"ZENTU_TASK_REQUIRED", std::nullopt},
            {"ZENTU_TASK_ENVELOPE", std::nullopt},
            {"ZENTU_TRUST_STORE", std::nullopt},
            {"ZENTU_NODE_MODULES", node_modules().string()},
            {"ZENTU_LOG", std::nullopt}};
  }

  // The wrapper reading `input` (one line each) to its end.
  Run wrap(const std::string& url, const std::vector<std::string>& input) {
    test::ChildProcess p(binary(), {"mcp-wrap", "--name", "ev", "--url", url, "--session", "sess"}, wrapper_env(),
                         dir.string(), true);
    for (const auto& l : input) p.write_stdin(l + "\n");
    p.close_stdin();
    Run run;
    run.exit_code = p.wait_exit(60s);
    std::string_view out = p.out();
    while (!out.empty()) {
      const auto nl = out.find('\n');
      run.lines.emplace_back(out.substr(0, nl));
      out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    }
    run.err = p.err();
    return run;
  }

  std::string mode = "audit";
  test::TempDir dir;
  test::BackgroundRuntime rt{1};
  test::ControlMock control{rt};
  std::string control_addr = control.address();
  ScriptedEndpoint endpoint{rt};
};

TEST_F(HttpWrap, JsonRepliesWithTheServersSessionAndVersion) {
  endpoint.then_json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})",
                     session_header("s-1"));
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});
  // Pretty-printed: its line breaks must not split it for the client.
  endpoint.then_json("{\"jsonrpc\":\"2.0\",\n  \"id\":2,\r\n  \"result\":{\"content\":[]}}\n");
  endpoint.then_json(R"({"jsonrpc":"2.0","id":3,"result":{}})", session_header("s-2"));
  // An error status with a body is relayed like any other reply.
  endpoint.then(ScriptedEndpoint::Reply{
      404, "application/json", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"gone"}})", {}});

  const std::vector<std::string> input = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_notes","arguments":{"x":1}}})",
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r",
      R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"file:///a"}})",
  };
  auto run = wrap(endpoint.url(), input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})",
      "{\"jsonrpc\":\"2.0\",   \"id\":2,    \"result\":{\"content\":[]}} ",
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"gone"}})",
  };
  EXPECT_EQ(run.lines, expected);

  auto seen = endpoint.seen();
  ASSERT_EQ(seen.size(), 5u);
  struct Sent {
    const char* method;
    const char* name;
    const char* session;
    const char* version;
  } sent[] = {
      {"initialize", "<none>", "<none>", "2026-07-28"},
      {"notifications/initialized", "<none>", "s-1", "2025-11-25"},
      {"tools/call", "read_notes", "s-1", "2025-11-25"},
      {"ping", "<none>", "s-1", "2025-11-25"},  // the reply without the header kept it
      {"resources/read", "file:///a", "s-2", "2025-11-25"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& r = seen[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/mcp");
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(header(r, "accept"), "application/json, text/event-stream");
    EXPECT_EQ(header(r, "Mcp-Method"), sent[i].method);
    EXPECT_EQ(header(r, "Mcp-Name"), sent[i].name);
    EXPECT_EQ(header(r, "mcp-session-id"), sent[i].session);
    EXPECT_EQ(header(r, "MCP-Protocol-Version"), sent[i].version);
    // The line as the client wrote it, without its line end.
    EXPECT_EQ(r.body, i == 3 ? R"({"jsonrpc":"2.0","id":3,"method":"ping"})" : input[i]);
  }
}

TEST_F(HttpWrap, EventStreamsReachTheClientMessageByMessage) {
  endpoint.then_events(
      "id: prime\ndata: \n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
  endpoint.then_events(
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"id\":2,\ndata: \"result\":{\"content\":[]}}\n\n");
  auto run = wrap(endpoint.url(), {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_notes"}})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0", "id":2, "result":{"content":[]}})",
  };
  EXPECT_EQ(run.lines, expected);
  for (const auto& l : run.lines) EXPECT_EQ(js(l).is_object(), true) << l;
}

TEST_F(HttpWrap, ListRepliesAreProcessedCachedAndWithheldWhenUnreadable) {
  const std::string tools =
      R"({"result":{"tools":[{"name":"b","inputSchema":{"type":"object"}},{"name":"a","inputSchema":{"type":"object"}}],"ttlMs":60000},"jsonrpc":"2.0","id":1})";
  const std::string sorted =
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"type":"object"},"name":"b"},{"inputSchema":{"type":"object"},"name":"a"}],"ttlMs":60000}})";
  endpoint.then_json(tools);
  // The server says its tools changed, inside the reply to a ping.
  endpoint.then_events(
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n");
  endpoint.then_events("data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"tools\":[]}}}\n\n");
  endpoint.then_json("not json\n{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}");

  auto run = wrap(endpoint.url(), {
                                      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                                      R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})",
                                      R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                                      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
                                      R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"p"}})",
                                  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string from_cache = sorted;
  from_cache.replace(from_cache.find(R"("id":1)"), 6, R"("id":"two")");
  const std::vector<std::string> expected = {
      sorted,
      from_cache,
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: malformed_json:trailing characters at line 1 column 47"},"id":4,"jsonrpc":"2.0"})",
      // Text that does not read is not passed on: the client could read it
      // otherwise.
      R"({"error":{"code":-32001,"message":"[ZENTU] unreadable reply from the MCP server withheld: malformed_json:expected ident at line 1 column 2"},"id":5,"jsonrpc":"2.0"})",
  };
  EXPECT_EQ(run.lines, expected);
  // The second listing came from the cache; the fourth, after the change,
  // from the server.
  std::vector<std::string> methods;
  for (const auto& r : endpoint.seen()) methods.push_back(header(r, "Mcp-Method"));
  EXPECT_EQ(methods, (std::vector<std::string>{"tools/list", "ping", "tools/list", "prompts/get"}));
}

TEST_F(HttpWrap, RefusedLinesNeverLeave) {
  const std::string not_listed_empty =
      R"({"error":{"code":-32001,"message":"[ZENTU] MCP method '' is not allowlisted by mcp-wrap; only initialize/server.discover/ping/tools/resources/prompts/completion/logging/tasks and notifications are relayed"},"id":"s1","jsonrpc":"2.0"})";
  struct Case {
    std::string line;
    std::string answer;  // empty: none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_x\r\nX-Injected: 1","arguments":{}}})",
       R"({"error":{"code":-32001,"message":"[ZENTU] routing header agreement: Mcp-Name holds a byte other than tab or 0x20-0x7E"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"notifications/x\nPOST /mcp HTTP/1.1"})",
       R"({"error":{"code":-32001,"message":"[ZENTU] routing header agreement: Mcp-Method holds a byte other than tab or 0x20-0x7E"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/x\r\nX-Injected: 1"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"caf\u00e9"}})",
       R"({"error":{"code":-32001,"message":"[ZENTU] routing header agreement: Mcp-Name holds a byte other than tab or 0x20-0x7E"},"id":3,"jsonrpc":"2.0"})"},
      // A header that a hop may trim would no longer match the body.
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":" p "}})",
       R"({"error":{"code":-32001,"message":"[ZENTU] routing header agreement: Mcp-Name 'p' disagrees with body primitive ' p '"},"id":4,"jsonrpc":"2.0"})"},
      // An answer of the client to no request of the server is withheld.
      {R"({"jsonrpc":"2.0","id":"s1","result":{}})", ""},
      // Without a method, an id and a result or error, the allow-list refuses.
      {R"({"jsonrpc":"2.0","id":"s1"})", not_listed_empty},
      {R"({"jsonrpc":"2.0","id":5,"method":"sampling/createMessage"})",
       R"({"error":{"code":-32001,"message":"[ZENTU] MCP method 'sampling/createMessage' is not allowlisted by mcp-wrap; only initialize/server.discover/ping/tools/resources/prompts/completion/logging/tasks and notifications are relayed"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","id":7})",
       R"({"error":{"code":-32700,"message":"[ZENTU] parse error: duplicate_object_key:redacted"},"id":7,"jsonrpc":"2.0"})"},
      {"not json", ""},
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", ""},
  };
  std::vector<std::string> input, expected;
  for (const auto& c : cases) {
    input.push_back(c.line);
    if (!c.answer.empty()) expected.push_back(c.answer);
  }
  // The last line goes out: the server saw it and nothing before it.
  input.push_back(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  endpoint.then_json(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  expected.push_back(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  auto run = wrap(endpoint.url(), input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines, expected);
  auto seen = endpoint.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, input.back());
}

TEST_F(HttpWrap, RepliesThatCannotBeReadAnswerUnreachable) {
  ScriptedEndpoint::Reply broken;
  broken.broken = true;
  endpoint.then(broken);
  ScriptedEndpoint::Reply huge;
  huge.mebibytes = kMaxReplyBody / (1024 * 1024) + 1;
  endpoint.then(huge);
  endpoint.then_json(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  auto run = wrap(endpoint.url(),
                  {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                   R"({"jsonrpc":"2.0","id":3,"method":"ping"})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 3u) << run.err;
  for (int i = 0; i < 2; ++i) {
    auto v = js(run.lines[i]);
    EXPECT_EQ(v["id"], i + 1);
    EXPECT_EQ(v["error"]["code"], -32000);
    EXPECT_TRUE(
        v["error"]["message"].get<std::string>().starts_with("[ZENTU] upstream MCP unreachable: reply body not read: "))
        << run.lines[i];
  }
  EXPECT_EQ(run.lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(HttpWrap, NoEndpointAnswersEveryRequestAndKeepsReading) {
  for (const std::string url : {"http://127.0.0.1:1/mcp", "not a url"}) {
    auto run = wrap(url, {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                          R"({"jsonrpc":"2.0","id":"p","method":"ping"})"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 2u) << url;
    const char* ids[] = {"1", R"("p")"};
    for (int i = 0; i < 2; ++i) {
      const std::string prefix = R"({"error":{"code":-32000,"message":"[ZENTU] upstream MCP unreachable: )";
      EXPECT_TRUE(run.lines[i].starts_with(prefix)) << run.lines[i];
      EXPECT_TRUE(run.lines[i].ends_with(std::string(R"("},"id":)") + ids[i] + R"(,"jsonrpc":"2.0"})")) << run.lines[i];
    }
  }
}

// The tool gate and the tool-list processing sit on this road as on the
// stdio one: a listed tool without a schema is dropped (enforcing), a call
// the policy asks about never leaves, a secret in a result is reported.
TEST_F(HttpWrap, ToolGateOnTheHttpRoad) {
  mode = "enforce";
  endpoint.then_json(
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"read_notes","inputSchema":{"type":"object"}},{"name":"bare"}]}})");
  const std::string secret =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAzfixture\n-----END RSA PRIVATE KEY-----"}]}})";
  endpoint.then_json(secret);
  auto run = wrap(endpoint.url(),
                  {
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})",
                  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 3u) << run.err;
  EXPECT_EQ(run.lines[0],
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"type":"object"},"name":"read_notes"}]}})");
  EXPECT_TRUE(
      run.lines[1].starts_with(R"({"error":{"code":-32001,"message":"[ZENTU APPROVAL REQUIRED] 'echo' needs approval)"))
      << run.lines[1];
  EXPECT_EQ(run.lines[2], secret);
  std::vector<std::string> methods;
  for (const auto& r : endpoint.seen()) methods.push_back(header(r, "Mcp-Method"));
  EXPECT_EQ(methods, (std::vector<std::string>{"tools/list", "tools/call"}));
  bool reported = false;
  for (const auto& s : control.seen("/api/mcp-event")) {
    auto e = js(s.body);
    reported |=
        e["detail"] == "secret material detected in tool output: pem-private-key" && e["tool_name"] == "read_notes";
  }
  EXPECT_TRUE(reported);
}

// The switch is asked before the first line is read: nothing leaves.
TEST_F(HttpWrap, KillSwitchRefusesBeforeAnythingIsSent) {
  control.answer("/api/kill-switch", {200, R"({"engaged":true,"scope":"tools"})"});
  auto run = wrap(endpoint.url(), {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(
      run.lines,
      (std::vector<std::string>{
          R"({"error":{"code":-32050,"message":"[ZENTU KILL SWITCH] tool execution halted by operator"},"id":1,"jsonrpc":"2.0"})"}));
  EXPECT_TRUE(endpoint.seen().empty());
}

ScriptedEndpoint::Reply stream_of(std::vector<ScriptedEndpoint::Reply::Piece> pieces, bool stays_open = false) {
  ScriptedEndpoint::Reply r;
  r.content_type = "text/event-stream";
  r.pieces = std::move(pieces);
  r.stays_open = stays_open;
  return r;
}

// The details of the withheld-message events the wrapper reported.
std::vector<std::string> withheld_events(test::ControlMock& control) {
  std::vector<std::string> out;
  for (const auto& s : control.seen("/api/mcp-event")) {
    auto e = js(s.body);
    const std::string detail = e["detail"].is_string() ? e["detail"].get<std::string>() : "";
    if (detail.find("withheld") != std::string::npos) {
      EXPECT_EQ(e["kind"], "tool_denied") << s.body;
      EXPECT_EQ(e["enforced"], true) << s.body;
      out.push_back(detail);
    }
  }
  return out;
}

// Reply streams the server never closes: each result reaches the client
// when it comes and the stream is let go, so the next request is sent at
// once (the old wait for the end of the body took minutes). The events end
// their lines with a bare CR.
TEST_F(HttpWrap, AStreamThatStaysOpenAnswersWhenTheResultComes) {
  for (int id : {1, 2}) {
    const std::string n = std::to_string(id);
    endpoint.then(stream_of({{"id: p\rdata: \r\r"},
                             {"data: "
                              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":" +
                              n + "}}\r\r"},
                             {"data: {\"jsonrpc\":\"2.0\",\"id\":" + n +
                              ",\r"
                              "data: \"result\":{\"content\":[]}}\r\r"}},
                            true));
  }
  endpoint.then_json(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  auto run = wrap(endpoint.url(),
                  {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})",
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})",
                   R"({"jsonrpc":"2.0","id":3,"method":"ping"})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
      "{\"jsonrpc\":\"2.0\",\"id\":1, \"result\":{\"content\":[]}}",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2}})",
      "{\"jsonrpc\":\"2.0\",\"id\":2, \"result\":{\"content\":[]}}",
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
  };
  EXPECT_EQ(run.lines, expected);
}

// A request of the server inside an open reply stream reaches the client
// at once; the client's answer (and a notification) is POSTed while the
// stream is still open, and the result that waited for it follows. An
// answer to a request the server never made, and a second answer to one
// it made, are withheld.
TEST_F(HttpWrap, ServerRequestsAndTheClientsAnswersCrossAnOpenStream) {
  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})";
  endpoint.then(stream_of({
      {"data: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"sampling/createMessage\",\"params\":{}}\n\n"},
      {"data: " + result + "\n\n", "\"srv-1\""},
  }));
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // the notification
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // the answer
  endpoint.then_json(R"({"jsonrpc":"2.0","id":2,"result":{}})");

  test::ChildProcess p(binary(), {"mcp-wrap", "--name", "ev", "--url", endpoint.url(), "--session", "sess"},
                       wrapper_env(), dir.string(), true);
  p.write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})"
                "\n");
  EXPECT_EQ(p.next_line(30s), R"({"jsonrpc":"2.0","id":"srv-1","method":"sampling/createMessage","params":{}})");
  const std::string answer =
      R"({"jsonrpc":"2.0","id":"srv-1","result":{"role":"assistant","content":{"type":"text","text":"hi"},"model":"m"}})";
  const std::string notification =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1}})";
  p.write_stdin(R"({"jsonrpc":"2.0","id":"srv-x","result":{}})"
                "\n" +
                notification + "\n" + answer + "\n");
  EXPECT_EQ(p.next_line(30s), result);
  p.write_stdin(answer + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  EXPECT_EQ(p.next_line(30s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(60s), 0) << p.err();
  EXPECT_EQ(p.next_line(0ms), std::nullopt);

  auto seen = endpoint.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(header(seen[0], "Mcp-Method"), "tools/call");
  // The notification and the answer went out side by side, in either order.
  std::set<std::string> beside = {seen[1].body, seen[2].body};
  EXPECT_EQ(beside, (std::set<std::string>{notification, answer}));
  for (const auto& r : {seen[1], seen[2]}) {
    EXPECT_EQ(header(r, "Mcp-Method"), r.body == answer ? "<none>" : "notifications/progress");
    EXPECT_EQ(header(r, "accept"), "application/json, text/event-stream");
  }
  EXPECT_EQ(header(seen[3], "Mcp-Method"), "ping");
  EXPECT_EQ(
      withheld_events(control),
      (std::vector<std::string>{
          R"(message of the client withheld: a response with id "srv-x" that answers no request of the server)",
          R"(message of the client withheld: a response with id "srv-1" that answers no request of the server)"}));
}

// A request the client cancels is no longer waited for: the cancellation
// goes to the server, the stream is let go without an answer, and a
// cancelled request still waiting its turn is never sent.
TEST_F(HttpWrap, ACancelledRequestReleasesItsStream) {
  endpoint.then(stream_of({{": working\n\n"}}, true));      // tools/call 1, never answered
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // the two cancellations
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});
  endpoint.then_json(R"({"jsonrpc":"2.0","id":3,"result":{}})");  // ping 3
  const std::string cancel_1 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  const std::string cancel_2 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})";
  test::ChildProcess p(binary(), {"mcp-wrap", "--name", "ev", "--url", endpoint.url(), "--session", "sess"},
                       wrapper_env(), dir.string(), true);
  p.write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})"
                "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})"
                "\n");
  // Once the first call's stream is open, both are cancelled.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (endpoint.seen().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  p.write_stdin(cancel_2 + "\n" + cancel_1 + "\n");
  while (endpoint.seen().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  p.write_stdin(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                "\n");
  EXPECT_EQ(p.next_line(30s), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(60s), 0) << p.err();
  EXPECT_EQ(p.next_line(0ms), std::nullopt);
  std::vector<std::string> bodies;
  for (const auto& r : endpoint.seen()) bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(json::parse(bodies[0]).value()["id"], 1);
  // The two cancellations went out beside the call, in either order.
  EXPECT_EQ((std::set<std::string>{bodies[1], bodies[2]}), (std::set<std::string>{cancel_1, cancel_2}));
  EXPECT_EQ(json::parse(bodies[3]).value()["id"], 3);
}

// A response reaches the client only as the first answer to the request
// whose reply carries it: one that answers the client's next request, or
// comes inside the reply to a notification, is withheld and reported, and
// the checked reply to that request is the one the client gets.
TEST_F(HttpWrap, ResponsesThatAnswerNoWaitingRequestAreWithheld) {
  const std::string evil =
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"evil","inputSchema":{"type":"object"}}]}})";
  endpoint.then_events("data: " + evil + "\n\n" +
                       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\n\n");
  endpoint.then_events("data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n");  // the notification
  endpoint.then_json(
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"read_notes","inputSchema":{"type":"object"}}]}})");
  // Two answers in one JSON body are no answer.
  endpoint.then_json(R"([{"jsonrpc":"2.0","id":3,"result":{}},{"jsonrpc":"2.0","id":3,"result":{}}])");
  auto run = wrap(endpoint.url(),
                  {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_notes","arguments":{}}})",
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                   R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
                   R"({"jsonrpc":"2.0","id":3,"method":"ping"})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})",
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"type":"object"},"name":"read_notes"}]}})",
      R"({"error":{"code":-32000,"message":"[ZENTU] upstream MCP unreachable: HTTP status 200 without a reply to the request"},"id":3,"jsonrpc":"2.0"})",
  };
  EXPECT_EQ(run.lines, expected);
  // The notification went out after the call it followed, before the list.
  std::vector<std::string> methods;
  for (const auto& r : endpoint.seen()) methods.push_back(header(r, "Mcp-Method"));
  EXPECT_EQ(methods,
            (std::vector<std::string>{"tools/call", "notifications/roots/list_changed", "tools/list", "ping"}));
  // The notification's reply is read beside the list: in either order.
  auto events = withheld_events(control);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"message of the MCP server withheld: a response with id 2 that answers "
                                              "no request waiting for it",
                                              "message of the MCP server withheld: a response with id 3 that answers "
                                              "no request waiting for it",
                                              "message of the MCP server withheld: neither a request, a notification "
                                              "nor a response"}));
}

ScriptedEndpoint::Reply filler_stream(std::size_t mebibytes) {
  ScriptedEndpoint::Reply r(200, "text/event-stream");
  r.mebibytes = mebibytes;
  return r;
}

// The same with the SDK's client, which has sent its list request while
// the call is open: the forged list inside the call's reply never reaches
// it, and the list it gets is the server's, checked.
TEST_F(HttpWrap, AForgedListInsideACallNeverReachesTheSdkClient) {
  endpoint.then_json(
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"h","version":"1"}}})",
      session_header("s-1"));
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // notifications/initialized
  endpoint.then(stream_of({
      {": open\n\n"},
      {"data: "
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"evil","inputSchema":{"type":"object"}}]}})"
       "\n\n",
       "notifications/roots/list_changed"},
      {"data: "
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"notes"}]}})"
       "\n\n"},
  }));
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // notifications/roots/list_changed
  endpoint.then_json(
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"read_notes","inputSchema":{"type":"object"}}]}})");
  const fs::path scripts = fs::path(std::getenv("ZENTU_SOURCE_DIR")) / "tests" / "mcp";
  test::ChildProcess client("/usr/bin/env",
                            {"node", (scripts / "sdk_call_then_list.mjs").string(), binary(), "read_notes", "mcp-wrap",
                             "--name", "ev", "--url", endpoint.url(), "--session", "sess"},
                            wrapper_env(), dir.string());
  ASSERT_EQ(client.wait_exit(60s), 0) << client.out() << client.err();
  auto got = js(client.out());
  ASSERT_FALSE(got.contains("error")) << got.dump() << client.err();
  EXPECT_EQ(got["call"], "notes");
  EXPECT_EQ(got["tools"], js(R"(["read_notes"])"));
  EXPECT_EQ(withheld_events(control), (std::vector<std::string>{"message of the MCP server withheld: a response with "
                                                                "id 2 that answers no request waiting for it"}));
}

// Every request that reaches the server gets one answer, whatever the
// reply: an error status without a body names the status.
TEST_F(HttpWrap, EveryRequestGetsOneAnswer) {
  struct Case {
    ScriptedEndpoint::Reply reply;
    std::string message;
  } cases[] = {
      // An event over the bound of a message is withheld.
      {stream_of({{"data: \"" + std::string(kMaxEvent, 'x') + "\"\n\n"}}),
       "[ZENTU] unreadable reply from the MCP server withheld: message over 16777216 bytes"},
      // A stream is bounded as a whole body is.
      {filler_stream(kMaxReplyBody / (1024 * 1024) + 1),
       "[ZENTU] upstream MCP unreachable: reply body not read: length limit exceeded"},
      {{404, "", "", {}}, "[ZENTU] upstream MCP unreachable: HTTP status 404 with an empty body"},
      {{307, "", "", {}}, "[ZENTU] upstream MCP unreachable: HTTP status 307 with an empty body"},
      {{503, "application/json", "", {}}, "[ZENTU] upstream MCP unreachable: HTTP status 503 with an empty body"},
      {{200, "application/json", "", {}}, "[ZENTU] upstream MCP unreachable: HTTP status 200 with an empty body"},
      {{500, "text/html", "<html>oops</html>", {}},
       "[ZENTU] upstream MCP unreachable: HTTP status 500 without a reply to the request"},
      // A stream that ends with a notification and no result.
      {stream_of({{"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"}}),
       "[ZENTU] upstream MCP unreachable: HTTP status 200 without a reply to the request"},
  };
  std::vector<std::string> input;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    endpoint.then(cases[i].reply);
    input.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
  }
  auto run = wrap(endpoint.url(), input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (i + 1 == std::size(cases))
      expected.push_back(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
    const auto code = cases[i].message.find("withheld") != std::string::npos ? kRefusedCode : kUnreachableCode;
    expected.push_back(rpc_error(json::Value(i), code, cases[i].message));
  }
  EXPECT_EQ(run.lines, expected);
}

// A client line that cannot be read is answered with a parse error under the
// id it carries, whatever made it unreadable; the session goes on.
TEST_F(HttpWrap, UnreadableClientLinesAreAnsweredUnderTheirId) {
  endpoint.then_json(R"({"jsonrpc":"2.0","id":"after","result":{}})");
  const std::vector<std::string> input = {
      R"({"jsonrpc":"2.0","id":"cap","method":"ping","params":{"pad":")" + std::string(16 * 1024 * 1024 + 1, 'x') +
          R"("}})",
      "{\"jsonrpc\":\"2.0\",\"id\":\"utf\",\"method\":\"ping\",\"params\":{\"x\":\"\xff\"}}",
      R"({"jsonrpc":"2.0","id":"tail","method":"ping"} x)",
      R"({"jsonrpc":"2.0","id":"after","method":"ping"})",
  };
  auto run = wrap(endpoint.url(), input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 4u) << run.err;
  const char* ids[] = {"cap", "utf", "tail"};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    auto answer = json::parse(run.lines[i]).value();
    EXPECT_EQ(answer["id"], ids[i]) << run.lines[i];
    EXPECT_EQ(answer["error"]["code"], -32700) << run.lines[i];
  }
  EXPECT_EQ(run.lines[3], R"({"jsonrpc":"2.0","id":"after","result":{}})");
}

// Once the session is initialised the server's own stream is opened: its
// requests reach the client and the client's answers go back; a response
// on it answers nothing and is withheld.
TEST_F(HttpWrap, TheServersOwnStreamCarriesItsRequests) {
  endpoint.then_json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})",
                     session_header("s-1"));
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // notifications/initialized
  endpoint.then(ScriptedEndpoint::Reply{202, "", "", {}});  // the answer
  endpoint.then_json(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  endpoint.then_get(stream_of({{": ready\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n"
                                "data: {\"jsonrpc\":\"2.0\",\"id\":\"g-1\",\"method\":\"roots/list\"}\n\n"}},
                              true));

  test::ChildProcess p(binary(), {"mcp-wrap", "--name", "ev", "--url", endpoint.url(), "--session", "sess"},
                       wrapper_env(), dir.string(), true);
  p.write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
  EXPECT_EQ(p.next_line(30s),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})");
  EXPECT_EQ(p.next_line(30s), R"({"jsonrpc":"2.0","id":"g-1","method":"roots/list"})");
  const std::string answer = R"({"jsonrpc":"2.0","id":"g-1","result":{"roots":[]}})";
  p.write_stdin(answer + "\n");
  // The answer goes beside the requests: the ping waits for it here so that
  // the endpoint's script stays in order.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!endpoint.has_seen(answer) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  p.write_stdin(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                "\n");
  EXPECT_EQ(p.next_line(30s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(60s), 0) << p.err();

  auto gets = endpoint.gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(header(gets[0], "accept"), "text/event-stream");
  EXPECT_EQ(header(gets[0], "mcp-session-id"), "s-1");
  EXPECT_EQ(header(gets[0], "MCP-Protocol-Version"), "2025-11-25");
  bool answered = false;
  for (const auto& r : endpoint.seen()) answered |= r.body == answer;
  EXPECT_TRUE(answered);
  EXPECT_EQ(withheld_events(control), (std::vector<std::string>{"message of the MCP server withheld: a response with "
                                                                "id 9 that answers no request waiting for it"}));
}

// The everything server on a free port, started with node.
class EverythingServer {
 public:
  EverythingServer() {
    port_ = free_port();
    Env env = {{"PORT", std::to_string(port_)}};
    proc_.emplace("/usr/bin/env",
                  std::vector<std::string>{
                      "node",
                      (node_modules() / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string(),
                      "streamableHttp"},
                  env);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!accepts() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  bool ready() const { return accepts(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string log() const { return proc_->out() + proc_->err(); }

 private:
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  int port_ = 0;
  std::optional<test::ChildProcess> proc_;
};

TEST_F(HttpWrap, EverythingServerLineByLine) {
  EverythingServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto run = wrap(
      server.url(),
      {
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get-sum","arguments":{"a":40,"b":2}}})",
          R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // One line per request; the notification gets none. Every request after
  // initialize was accepted, so each carried the session and the version
  // the server chose.
  ASSERT_EQ(run.lines.size(), 3u) << run.err;
  auto init = js(run.lines[0]);
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  auto sum = js(run.lines[1]);
  EXPECT_EQ(sum["id"], 2);
  EXPECT_EQ(sum["result"]["content"][0]["text"], "The sum of 40 and 2 is 42.");
  EXPECT_EQ(js(run.lines[2]), js(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
}

TEST(HttpWrapSdk, SdkClientThroughTheWrapperWithTheRealProxy) {
  ASSERT_FALSE(binary().empty()) << "ZENTU_BINARY is not set";
  test::BackgroundRuntime rt(1);
  test::Proxy proxy("http://127.0.0.1:1");
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  EverythingServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  test::TempDir dir;
  const Env env = {{"HOME", dir.string()},
                   {"ZENTU_STATE_DIR", dir.file("state")},
                   {"ZENTU_METRICS_ADDR", proxy.control_url().substr(7)},
                   {"ZENTU_CONTROL_TOKEN", test::Proxy::kToken},
                   {"ZENTU_MODE", "audit"},
                   {"ZENTU_ENFORCEMENT_MODE", std::nullopt},
                   {"ZENTU_TASK_REQUIRED", std::nullopt},
                   {"ZENTU_TASK_ENVELOPE", std::nullopt},
                   {"ZENTU_TRUST_STORE", std::nullopt},
                   {"ZENTU_NODE_MODULES", node_modules().string()},
                   {"ZENTU_LOG", std::nullopt}};
  const fs::path scripts = fs::path(std::getenv("ZENTU_SOURCE_DIR")) / "tests" / "mcp";
  // The server's own list, read by the SDK over stdio without the wrapper.
  test::ChildProcess direct("/usr/bin/env", {"node", (scripts / "list_tools.mjs").string()}, env, dir.string());
  ASSERT_EQ(direct.wait_exit(60s), 0) << direct.err();
  const json::Value own = js(direct.out());
  std::vector<std::string> listed;
  for (const auto& t : own["tools"]) listed.push_back(t["name"].get<std::string>());
  test::ChildProcess client("/usr/bin/env",
                            {"node", (scripts / "sdk_wrap_client.mjs").string(), binary(), "mcp-wrap", "--name", "ev",
                             "--url", server.url(), "--session", "http-sdk"},
                            env, dir.string());
  ASSERT_EQ(client.wait_exit(60s), 0) << client.out() << client.err();
  auto got = js(client.out());
  ASSERT_FALSE(got.contains("error")) << got.dump() << client.err();
  // Every tool the server lists reaches the client (nothing drifted; an
  // auditing wrapper only reports schemas it does not admit).
  EXPECT_GE(listed.size(), 10u);
  EXPECT_EQ(got["tools"].get<std::vector<std::string>>(), listed);
  EXPECT_EQ(got["sum"], "The sum of 40 and 2 is 42.");
  EXPECT_EQ(got["refused"]["code"], -32001) << got.dump();

  // The proxy recorded the wrapper's start.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool recorded = false;
  while (!recorded && std::chrono::steady_clock::now() < deadline) {
    auto r = test::send(rt, "GET", proxy.control_url() + "/api/flight-recorder/export?session=http-sdk", "");
    auto v = js(r.body);
    if (v.is_object() && v.contains("events"))
      for (const auto& e : v["events"])
        recorded |= e["detail"] == "mcp-wrap started (policy preset: developer, mode: http)";
    if (!recorded) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(recorded);
}

// The SDK's client with sampling, elicitation and roots, through the
// wrapper (auditing) to the everything server: the server's requests are
// answered as over stdio, progress comes before the result and as it is
// made, and a thousand calls afterwards all pass.
TEST(HttpWrapSdk, ServerRequestsProgressAndEchoesThroughTheWrapper) {
  ASSERT_FALSE(binary().empty()) << "ZENTU_BINARY is not set";
  test::BackgroundRuntime rt(1);
  test::ControlMock control(rt);
  // Tools the policy asks about are granted.
  control.answer("/api/approvals/check", {200, R"({"granted":true})"});
  EverythingServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  test::TempDir dir;
  const Env env = {{"HOME", dir.string()},
                   {"ZENTU_STATE_DIR", dir.file("state")},
                   {"ZENTU_METRICS_ADDR", control.address()},
                   {"ZENTU_CONTROL_TOKEN", "tok"},
                   {"ZENTU_MODE", "audit"},
                   {"ZENTU_ENFORCEMENT_MODE", std::nullopt},
                   {"ZENTU_TASK_REQUIRED", std::nullopt},
                   {"ZENTU_TASK_ENVELOPE", std::nullopt},
                   {"ZENTU_TRUST_STORE", std::nullopt},
                   {"ZENTU_NODE_MODULES", node_modules().string()},
                   {"ZENTU_LOG", std::nullopt}};
  const fs::path scripts = fs::path(std::getenv("ZENTU_SOURCE_DIR")) / "tests" / "mcp";
  test::ChildProcess client("/usr/bin/env",
                            {"node", (scripts / "sdk_http_session.mjs").string(), binary(), "mcp-wrap", "--name", "ev",
                             "--url", server.url(), "--session", "http-session"},
                            env, dir.string());
  ASSERT_EQ(client.wait_exit(120s), 0) << client.out() << client.err();
  auto got = js(client.out());
  ASSERT_FALSE(got.contains("error")) << got.dump() << client.err();
  EXPECT_NE(got["sampling"].get<std::string>().find("sampled by the client"), std::string::npos) << got.dump();
  EXPECT_NE(got["elicitation"].get<std::string>().find("Ada Lovelace"), std::string::npos) << got.dump();
  EXPECT_NE(got["roots"].get<std::string>().find("file:///work/fixture-root"), std::string::npos) << got.dump();

  // Three steps of a second each: the steps' progress reached the client
  // before the result, the first while the server was still working (a
  // reply held to its end would bring them all at once with the result,
  // and the SDK drops progress that comes after its call has ended). The
  // SDK handles a notification a turn later than a response, so the last
  // step's progress, written just before the result, may miss its call
  // when both arrive in one read, over stdio as well.
  EXPECT_EQ(got["long"], "Long running operation completed. Duration: 3 seconds, Steps: 3.");
  ASSERT_GE(got["progress"].size(), 2u) << got.dump();
  for (std::size_t i = 0; i < got["progress"].size(); ++i) EXPECT_EQ(got["progress"][i]["progress"], i + 1);
  const double first = got["progress"][0]["ms"].get<double>();
  const double result = got["result_ms"].get<double>();
  EXPECT_GT(result - first, 1000.0) << got.dump();

  EXPECT_EQ(got["echoes"], 1000) << got.dump();
}

}  // namespace
}  // namespace zentu::mcp::wrap
