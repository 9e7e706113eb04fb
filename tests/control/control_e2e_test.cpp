// The control plane and the passthrough relay, driven through the real
// binary against a mock upstream in this process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "support/process.hpp"

using namespace zentu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The outcome of one call. A status of 0 means that no response came, whether the client could not
// be made or the send failed, so a test notices it through its ordinary status check.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The inputs are taken by value because a coroutine can be suspended after its caller's
// temporaries are gone. Only out is a reference, and call() keeps it alive by blocking until the
// coroutine is done.
boost::asio::awaitable<void> do_call(std::string method, std::string url, HeaderList headers, std::string body,
                                     Reply& out) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = http::Client::create(ex);
  if (!client) co_return;
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.header_timeout = 10s;
  auto res = co_await client->send(std::move(req));
  if (!res) co_return;
  // Status and headers are stored before the body is read, so a body that breaks off leaves a real
  // status with an empty body.
  out.status = res->status;
  out.headers = res->headers;
  if (res->body) {
    auto read = co_await http::read_to_end(*res->body);
    if (read) out.body = std::move(*read);
  }
}

// Makes the coroutine client usable from a plain test body. Each call builds a runtime and a
// client of its own and waits for the end, so calls share nothing on the test's side and happen
// strictly one after another.
Reply call(std::string method, std::string url, HeaderList headers = {}, std::string body = "") {
  http::Runtime rt(1);
  Reply out;
  rt.block_on(do_call(std::move(method), std::move(url), std::move(headers), std::move(body), out));
  return out;
}

// Sends bytes exactly as written (the client would tidy a request target)
// and returns the status code of the answer, 0 when there is none.
int raw_status(const std::string& addr, const std::string& request) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  // After ten seconds without data the read fails, the loop ends and the result is 0, so a silent
  // proxy cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  // Only the status line matters, so reading stops at the first line end. One read may bring just
  // part of the line, which is why the pieces are collected.
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " is nine characters and the code three, so a usable answer has at least 12, and the
  // code starts at index 9.
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(got.substr(9, 3));
}

// One request as it arrived at the mock, copied so that it can be examined after the handler has
// returned.
struct Seen {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

// The two need each other: the constructor's lambda calls mock_handle, and mock_handle needs the
// complete class to call note(). Declaring both names first breaks the circle.
class MockUpstream;
http::Task<http::Response> mock_handle(MockUpstream* self, http::Request req);

// A model provider on loopback that records what reaches it.
class MockUpstream {
 public:
  // Binds to port 0 so that the system picks a free port, and reads the number back before the
  // serving thread starts. Once the constructor returns, url() is valid and the socket is bound.
  // If binding fails the process is aborted, as there would be nothing to test against.
  MockUpstream() : rt_(2) {
    http::Router r;
    // No routes are set, so requests for any path reach the handler. That lets tests prove that a
    // path was not relayed by finding no trace of it here.
    r.fallback([this](http::Request req) { return mock_handle(this, std::move(req)); },
               http::BodyLimit{16 * 1024 * 1024, true});
    auto bound = http::Server::bind(rt_.executor(), http::SocketAddress{"127.0.0.1", 0}, std::move(r));
    if (!bound) std::abort();
    server_ = *bound;
    port_ = server_->local_address().port;
    thread_ = std::thread([this] { rt_.block_on(run(server_)); });
  }
  // Stopping the server lets the blocked thread finish, and joining waits for it. The join has to
  // come before the members are destroyed, because handlers use the mutex and the list, and
  // destroying a thread that is still joinable ends the process.
  ~MockUpstream() {
    server_->stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Called from the server's threads while the test thread may be in seen(), so both take the
  // lock.
  void note(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  // Returns a copy, so the caller can go on reading it without the lock while further requests are
  // recorded.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Takes the shared pointer by value, so the coroutine itself keeps the server alive until
  // serve() is over.
  static boost::asio::awaitable<void> run(std::shared_ptr<http::Server> server) { co_await server->serve(); }

  http::Runtime rt_;
  std::shared_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// The request is noted before anything is answered. When a client has its response, the entry is
// therefore already in seen(), and tests need no waiting or polling.
http::Task<http::Response> mock_handle(MockUpstream* self, http::Request req) {
  self->note(Seen{req.method, req.target, req.headers, req.body});
  if (req.path() == "/v1/fail") co_return http::Response::bytes(500, "boom", "text/plain");
  // Stands in for a control listener that refuses a grant: the tool's name
  // is the status to answer.
  if (req.path() == "/api/approvals") {
    auto body = json::parse(req.body);
    // A body that cannot be parsed or has no tool gives 500. Otherwise the tool has to be a
    // number: "410" makes the mock answer 410, while a word would make stoi throw.
    const std::string tool = body && body->contains("tool") ? (*body)["tool"].get<std::string>() : "500";
    co_return http::Response::bytes(static_cast<std::uint16_t>(std::stoi(tool)), "refused", "text/plain");
  }
  http::Response resp = http::Response::bytes(200, R"({"object":"list","data":[]})", "application/json");
  // These headers are chosen to be awkward for a relay: a second content-type beside
  // application/json, a set-cookie sent twice, and keep-alive, which concerns a single connection
  // only. The passthrough test checks what becomes of each.
  resp.headers.add("content-type", "text/plain");
  resp.headers.add("set-cookie", "a=1");
  resp.headers.add("set-cookie", "b=2");
  resp.headers.add("keep-alive", "timeout=5");
  resp.headers.add("x-upstream", "mock");
  co_return resp;
}

// Null when the variable is not set. A null pointer must not be turned into a std::string, so it
// is asserted before a process is started with it.
const char* binary() { return std::getenv("ZENTU_BINARY"); }

// One proxy and one mock upstream serve the whole suite, so events, approvals and recorded
// requests pile up from test to test. A new test must not expect an empty list unless nothing else
// in the suite adds to it; take a count first and compare with that. Between tests only the kill
// switch is put back.
class ControlPlane : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(binary(), nullptr);
    home_ = fs::path(::testing::TempDir()) / ("zentu-control-e2e-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // A client configuration in the proxy's home, for the posture scan.
    std::ofstream(home_ / ".claude.json")
        << R"({"mcpServers":{"fs":{"command":"npx","args":["server-filesystem","/"],"env":{"API_KEY":"v"}}}})";
    // Started before the proxy because its URL, with a port known only after binding, goes into
    // the proxy's environment.
    upstream_ = new MockUpstream();
    proxy_ = new test::ChildProcess(binary(), {},
                                    {{"HOME", home_.string()},
                                     {"ZENTU_LISTEN_ADDR", "127.0.0.1:0"},
                                     {"ZENTU_METRICS_ADDR", "127.0.0.1:0"},
                                     {"ZENTU_CACHE_DB", (home_ / "cache.db").string()},
                                     {"ZENTU_STATE_DIR", (home_ / "state").string()},
                                     {"ZENTU_UPSTREAM_URL", upstream_->url()},
                                     {"ZENTU_BRIDGE_TOKEN", "bridge-secret"},
                                     {"ZENTU_UPSTREAM_API_KEY", "provider-key"},
                                     {"ZENTU_CONTROL_TOKEN", std::nullopt},
                                     {"ZENTU_FALLBACK_URL", std::nullopt},
                                     {"ZENTU_REDIS_URL", std::nullopt},
                                     {"ZENTU_ENABLE_METRICS", std::nullopt},
                                     {"ZENTU_ALLOW_REMOTE_LISTEN", std::nullopt},
                                     {"ZENTU_ALLOW_REMOTE_CONTROL", std::nullopt},
                                     {"ZENTU_LOG", std::nullopt}});
    // Both listeners were asked for port 0, so their real addresses are known only from this log
    // line. Nothing below can work until it has been written.
    ASSERT_TRUE(proxy_->wait_for_output("pellacore proxy listening", 15s)) << proxy_->out() << proxy_->err();
    data_ = *test::log_field(proxy_->out(), "pellacore proxy listening", "addr");
    control_ = *test::log_field(proxy_->out(), "pellacore proxy listening", "metrics_addr");
    // No control token is configured, so the proxy makes one and stores it in its state directory.
    // The tests read that file as a local operator would.
    std::ifstream f(home_ / "state" / "control.token");
    std::getline(f, token_);
    ASSERT_EQ(token_.size(), 64u);
  }
  static void TearDownTestSuite() {
    // The proxy goes first, as it uses both the upstream and the directory that are removed after
    // it.
    delete proxy_;
    proxy_ = nullptr;
    delete upstream_;
    upstream_ = nullptr;
    fs::remove_all(home_);
  }

  // Every test starts with the kill switch off, so one that fails while it is
  // engaged does not take the tests after it down too.
  void SetUp() override {
    if (control_.empty() || token_.empty()) return;  // the suite set-up already failed
    HeaderList json_ct{{"content-type", "application/json"}};
    auto off = call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"engaged":false})");
    ASSERT_EQ(off.status, 200) << off.body;
  }

  static std::string data(std::string_view path) { return "http://" + data_ + std::string(path); }
  static std::string ctl(std::string_view path) { return "http://" + control_ + std::string(path); }
  // Works on its own copy of the list, so a caller's json_ct can be used again afterwards without
  // the token in it.
  static HeaderList with_token(HeaderList h = {}) {
    h.emplace_back("x-zentu-control-token", token_);
    return h;
  }
  // A body that is not JSON is recorded as a failure, but the test goes on with a default value,
  // so later checks may fail as a consequence of the first.
  static json::Value json_of(const Reply& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  // Static because the suite's set-up runs without a fixture object and googletest makes a new
  // object for each test; ordinary members would not last from one to the next.
  static inline fs::path home_;
  static inline MockUpstream* upstream_ = nullptr;
  static inline test::ChildProcess* proxy_ = nullptr;
  static inline std::string data_, control_, token_;
};

TEST_F(ControlPlane, PassthroughRelaysQueryHeadersAndStatus) {
  // Earlier tests have left entries in the mock's list, so the check below is for one more than
  // now, not for one.
  auto before = upstream_->seen().size();
  auto r = call("GET", data("/v1/models?limit=5"), {{"authorization", "Bearer bridge-secret"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"object":"list","data":[]})");
  // The mock sent two content types and only the first may reach the client, whereas both cookies
  // have to survive as separate headers, in order.
  EXPECT_EQ(r.headers.get_all("content-type"), (std::vector<std::string_view>{"application/json"}));
  EXPECT_EQ(r.headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(r.headers.get("x-upstream"), "mock");
  // keep-alive describes the connection between proxy and upstream, so it must not be passed on to
  // the client.
  EXPECT_FALSE(r.headers.contains("keep-alive"));
  auto seen = upstream_->seen();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().target, "/v1/models?limit=5");
  // The client's bridge token is swapped for the provider's key: the upstream never sees the
  // first, and the client never needs the second.
  EXPECT_EQ(seen.back().headers.get("authorization"), "Bearer provider-key");
  // The client sent no content type with this GET; the relay supplies application/json.
  EXPECT_EQ(seen.back().headers.get("content-type"), "application/json");

  // An upstream error status comes back as it is, not as a problem.
  auto failed = call("POST", data("/v1/fail"), {{"x-api-key", "bridge-secret"}}, "{}");
  // This call carried the bridge token in x-api-key, so getting the upstream's own answer also
  // shows that this header is accepted in place of a bearer token.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "boom");

  // Without the bridge token nothing is relayed.
  auto count = upstream_->seen().size();
  auto refused = call("GET", data("/v1/models"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(upstream_->seen().size(), count);
}

TEST_F(ControlPlane, PassthroughRelaysMultipartBodyWithItsContentType) {
  const std::string boundary = "----zentuBoundary7MA4YWxk";
  // The file part holds control bytes and 0xff, which is not valid UTF-8. A relay that handled the
  // body as text, or built the form anew, would not give back the same bytes.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nfine-tune\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jsonl\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n{\"x\":1}\n\x01\x02\xff\r\n--" +
                     boundary + "--\r\n";
  auto r =
      call("POST", data("/v1/files"),
           {{"authorization", "Bearer bridge-secret"}, {"content-type", "multipart/form-data; boundary=" + boundary}},
           body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = upstream_->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().target, "/v1/files");
  // The boundary has to arrive unchanged, since without it the receiver cannot split the body into
  // its parts.
  EXPECT_EQ(seen.back().headers.get("content-type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(seen.back().body, body);
}

TEST_F(ControlPlane, PathsOutsideV1NeverReachTheUpstream) {
  auto before = upstream_->seen().size();
  auto v2 = call("GET", data("/v2/x"), {{"authorization", "Bearer bridge-secret"}});
  EXPECT_EQ(v2.status, 404);
  EXPECT_EQ(v2.body, "");
  auto bare = call("GET", data("/v1"), {{"authorization", "Bearer bridge-secret"}});
  EXPECT_EQ(bare.status, 404);
  // Begins with a line end because it is appended straight after "HTTP/1.1" in the request line.
  // The blank line at its end closes the header block.
  const std::string auth = "\r\nHost: localhost\r\nAuthorization: Bearer bridge-secret\r\nConnection: close\r\n\r\n";
  // Plain dot segments that lead out of /v1 are answered like any unknown path, with 404. Dots or
  // slashes hidden behind percent signs get 400, in upper or lower case. The last row names a
  // whole URL as its target, and is not served even though its path lies under /v1.
  struct Case {
    const char* target;
    int status;
  } cases[] = {{"/v1/../x", 404},     {"/v1/../v2/models", 404}, {"/v1/%2e%2e/x", 400},
               {"/v1/%2E%2E/x", 400}, {"/v1/..%2fx", 400},       {"http://evil.example/v1/models", 404}};
  for (const auto& c : cases)
    EXPECT_EQ(raw_status(data_, std::string("GET ") + c.target + " HTTP/1.1" + auth), c.status) << c.target;
  // The status alone would not prove it: an upstream could have been asked and its answer dropped.
  // The unchanged count rules that out.
  EXPECT_EQ(upstream_->seen().size(), before);
}

TEST_F(ControlPlane, KillSwitchSetWithTokenAndRead) {
  // SetUp has just cleared the switch, so the whole body can be compared exactly. Reading needs no
  // token.
  auto fresh = call("GET", ctl("/api/kill-switch"));
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers.get("content-type"), "application/json");
  EXPECT_EQ(
      fresh.body,
      R"({"enforcement_mode":"enforce","engaged":false,"kill_switch_mode":"enforce","mode":"enforce","scope":"none"})");

  HeaderList json_ct{{"content-type", "application/json"}};
  auto no_token = call("POST", ctl("/api/kill-switch"), json_ct, R"({"engaged":true})");
  EXPECT_EQ(no_token.status, 401);
  // This is sent without a token too, yet the answer is 400 and not 401: broken JSON is reported
  // before the token is checked.
  auto malformed = call("POST", ctl("/api/kill-switch"), json_ct, R"({"engaged":)");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON: ")) << malformed.body;
  // The scope may be left out but engaged may not, so valid JSON without it is refused with 422.
  auto wrong_shape = call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"scope":"llm"})");
  EXPECT_EQ(wrong_shape.status, 422);

  auto set = call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"engaged":true,"scope":" TOOLS "})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The scope was sent as " TOOLS "; blanks and case are evened out before it is stored, and the
  // plain form is what the other routes report.
  EXPECT_EQ(json_of(set)["scope"], "tools");
  EXPECT_EQ(json_of(call("GET", ctl("/api/kill-switch")))["scope"], "tools");
  auto view = json_of(call("GET", ctl("/api/flight-recorder")));
  EXPECT_EQ(view["kill_switch_scope"], "tools");
  EXPECT_EQ(view["kill_switch_engaged"], true);
  EXPECT_EQ(view["persistent"], true);
  ASSERT_FALSE(view["events"].empty());
  // The newest event comes first, so index 0 is the change made just above.
  EXPECT_EQ(view["events"][0]["kind"], "kill_switch");
  EXPECT_EQ(view["events"][0]["plane"], "ops");
  EXPECT_EQ(view["events"][0]["detail"], "operator engaged kill switch (scope: tools)");

  // The relay is not a guarded road: it still forwards.
  auto relayed = call("GET", data("/v1/models"), {{"authorization", "Bearer bridge-secret"}});
  EXPECT_EQ(relayed.status, 200);

  auto cleared = call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"engaged":false,"scope":"tools"})");
  // Clearing ignores the scope in the body: "tools" was sent along with engaged false, and the
  // result is "none".
  EXPECT_EQ(json_of(cleared)["scope"], "none");
  auto dash = json_of(call("GET", ctl("/api/dashboard")));
  EXPECT_EQ(dash["kill_switch_engaged"], false);
  EXPECT_EQ(dash["flight_events"][0]["detail"], "operator cleared kill switch (scope: none)");
}

// A body of the wrong shape is refused before the token is looked at, with
// the reader's reason and where in the body it arose, on both routes alike.
TEST_F(ControlPlane, WrongShapedBodiesNameTheirPosition) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* path;
    std::string body;
    std::string reason;
  } cases[] = {
      {"/api/mcp-event", R"({"plane":"mcp","enforced":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 31)"},
      {"/api/mcp-event", "{\n  \"plane\": \"mcp\",\n  \"plane\": \"hook\"\n}",
       "duplicate field `plane` at line 3 column 9"},
      {"/api/mcp-event", R"({"latency_ms":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 16"},
      {"/api/mcp-event", R"({"kind":"teleport"})",
       "unknown variant `teleport`, expected one of `request`, `cache_hit`, `cache_miss`, `circuit_open`, "
       "`tool_loop`, `tool_storm`, `rate_limit`, `budget`, `injection`, `kill_switch`, `observe`, "
       "`tool_discovery`, `tool_call`, `tool_denied`, `tool_drift`, `chain_alert`, `approval`, "
       "`posture_finding` at line 1 column 18"},
      {"/api/mcp-event", R"("text")", R"(invalid type: string "text", expected struct FlightDraft at line 1 column 6)"},
      {"/api/kill-switch", R"({"engaged":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 16)"},
      {"/api/kill-switch", R"({"engaged":true,"engaged":false})", "duplicate field `engaged` at line 1 column 25"},
  };
  HeaderList json_ct{{"content-type", "application/json"}};
  // Taken beforehand so that the last check can show that none of the refused bodies left an event
  // behind.
  const auto before = json_of(call("GET", ctl("/api/flight-recorder")))["events"].size();
  for (const auto& c : cases) {
    auto r = call("POST", ctl(c.path), json_ct, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body;
    EXPECT_EQ(r.body, prefix + c.reason) << c.path << " " << c.body;
  }
  EXPECT_EQ(json_of(call("GET", ctl("/api/flight-recorder")))["events"].size(), before);
}

TEST_F(ControlPlane, FlightRecorderVerifiesAndExportsAsAttachment) {
  HeaderList json_ct{{"content-type", "application/json"}};
  // Gives the recorder something to verify and export even when this test is run on its own.
  call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"engaged":false})");
  auto verify = call("GET", ctl("/api/flight-recorder/verify"));
  ASSERT_EQ(verify.status, 200);
  auto v = json_of(verify);
  EXPECT_EQ(v["ok"], true) << verify.body;
  EXPECT_GE(v["verified_events"].get<std::uint64_t>(), 1u);
  EXPECT_NE(verify.body.find("\n  \"ok\": true"), std::string::npos);  // pretty, two spaces

  auto exported = call("GET", ctl("/api/flight-recorder/export"));
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers.get("content-disposition"), "attachment; filename=zentu-flight-recorder.json");
  auto arr = json_of(exported);
  ASSERT_TRUE(arr.is_array());
  EXPECT_FALSE(arr.empty());
  // The plain export keeps the event's declared field order.
  EXPECT_LT(exported.body.find("\"schema_version\""), exported.body.find("\"seq\""));

  // Naming a session changes the shape of the export from a bare array to an object with the
  // session, its events and its labels. A session nobody used gives empty lists, not an error.
  auto bundle = call("GET", ctl("/api/flight-recorder/export?session=nobody"));
  EXPECT_EQ(bundle.headers.get("content-disposition"), "attachment; filename=zentu-flight-recorder.json");
  auto b = json_of(bundle);
  EXPECT_EQ(b["session"], "nobody");
  EXPECT_TRUE(b["events"].empty());
  EXPECT_TRUE(b["labels"].empty());
}

TEST_F(ControlPlane, ApprovalsGrantedCheckedAndListed) {
  const std::string q = "server=fs&tool=write_file&args_hash=h1";
  EXPECT_EQ(call("GET", ctl("/api/approvals?" + q)).body, R"({"granted":false})");
  // Noting a pending request needs the token; asking alone does not.
  EXPECT_EQ(call("GET", ctl("/api/approvals/check?" + q + "&reason=needs%20review")).status, 401);
  auto noted = call("GET", ctl("/api/approvals/check?" + q + "&session=&reason=needs%20review"), with_token());
  EXPECT_EQ(noted.body, R"({"granted":false})");
  auto pending = json_of(call("GET", ctl("/api/approvals/pending")));
  // Exactly one entry: the attempt without a token, refused just above, must not have been noted.
  ASSERT_EQ(pending["pending"].size(), 1u);
  EXPECT_EQ(pending["pending"][0]["reason"], "needs review");
  // The session was sent empty and the task not at all. Both come back as empty strings, so a
  // reader need not handle null or a missing key.
  EXPECT_EQ(pending["pending"][0]["session"], "");
  EXPECT_EQ(pending["pending"][0]["task_id"], "");
  // The tool and the hash are missing. A partial question is an error, not a plain "not granted".
  EXPECT_EQ(call("GET", ctl("/api/approvals?server=fs")).status, 400);
  EXPECT_EQ(call("POST", ctl("/api/approvals/check")).status, 405);

  HeaderList json_ct{{"content-type", "application/json"}};
  // Asks for 10000 seconds, above the cap, so that the applied lifetime differs from the requested
  // one.
  const std::string grant = R"({"server":"fs","tool":"write_file","args_hash":"h1","ttl_secs":10000})";
  EXPECT_EQ(call("POST", ctl("/api/approvals"), json_ct, grant).status, 401);
  auto granted = call("POST", ctl("/api/approvals"), with_token(json_ct), grant);
  ASSERT_EQ(granted.status, 200) << granted.body;
  // The store keeps a grant at most an hour, and the answer says so.
  EXPECT_EQ(granted.body, R"({"granted":true,"ttl_secs":3600})");
  // The grant named no session, so it holds for any, even one that has not been mentioned before.
  EXPECT_EQ(call("GET", ctl("/api/approvals/check?" + q + "&session=any")).body, R"({"granted":true})");
  // Granting also settles the matching request that was waiting, so it leaves the pending list.
  EXPECT_TRUE(json_of(call("GET", ctl("/api/approvals/pending")))["pending"].empty());
  auto events = json_of(call("GET", ctl("/api/flight-recorder")))["events"];
  EXPECT_EQ(events[0]["kind"], "approval");
  // The log shows the applied 3600 seconds, not the 10000 asked for, and a dash where no task was
  // given.
  EXPECT_EQ(events[0]["detail"], "operator granted 'write_file' on 'fs' (args h1, task -) for 3600s");
}

TEST_F(ControlPlane, SessionLabelsAndGraph) {
  HeaderList json_ct{{"content-type", "application/json"}};
  auto receipt = call("POST", ctl("/api/mcp-event"), with_token(json_ct),
                      R"({"plane":"mcp","kind":"tool_call","session":"s1","tool_name":"read_file"})");
  ASSERT_EQ(receipt.status, 200) << receipt.body;
  // The number depends on how many events earlier tests caused, so it is read from the answer and
  // put back into the expected text.
  auto seq = json_of(receipt)["seq"].get<std::uint64_t>();
  EXPECT_EQ(receipt.body, R"({"recorded":true,"seq":)" + std::to_string(seq) + "}");
  call("POST", ctl("/api/mcp-event"), with_token(json_ct), R"({"plane":"mcp","kind":"chain_alert","session":"s1"})");
  // Differs from s1 only in case and must count as another session. Posted last, it also has to
  // lead the index below.
  call("POST", ctl("/api/mcp-event"), with_token(json_ct), R"({"plane":"mcp","kind":"tool_call","session":"S1"})");

  auto labels = call("GET", ctl("/api/session-labels?session=s1"));
  ASSERT_EQ(labels.status, 200);
  auto l = json_of(labels);
  EXPECT_EQ(l["session"], "s1");
  EXPECT_TRUE(l["labels"].is_array());
  EXPECT_TRUE(l["raw_labels"].is_array());
  EXPECT_EQ(labels.body.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(json_of(call("GET", ctl("/api/session-labels")))["session"], "");

  // An empty session asks for the index of all sessions, not for a session without a name.
  auto index = json_of(call("GET", ctl("/api/session-graph?session=")));
  ASSERT_TRUE(index["sessions"].is_array());
  // Other tests can add sessions of their own, so only a lower bound holds here. The order of the
  // first two is fixed by the posts above.
  ASSERT_GE(index["sessions"].size(), 2u);
  EXPECT_EQ(index["sessions"][0]["session"], "S1");  // the most recent first
  EXPECT_EQ(index["sessions"][1]["session"], "s1");
  EXPECT_EQ(index["sessions"][1]["events"], 2);
  EXPECT_EQ(index["sessions"][1]["chain_alerts"], 1);

  auto one = call("GET", ctl("/api/session-graph?session=s1"));
  auto o = json_of(one);
  ASSERT_EQ(o["events"].size(), 2u);
  EXPECT_EQ(o["events"][0]["kind"], "tool_call");  // oldest first
  EXPECT_EQ(o["events"][1]["kind"], "chain_alert");
  EXPECT_TRUE(o["policy_labels"].is_array());
  EXPECT_TRUE(o["evidence_trail"].is_array());
  // With two values there is no telling which session is meant, so the request is refused and
  // neither is picked.
  EXPECT_EQ(call("GET", ctl("/api/session-graph?session=a&session=b")).status, 400);
}

TEST_F(ControlPlane, DashboardIconMetricsAndUnknownPaths) {
  auto page = call("GET", ctl("/dashboard"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Zentu Proxy"), std::string::npos);
  auto a = call("GET", ctl("/favicon.ico"));
  auto b = call("GET", ctl("/dashboard/icon.png"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.headers.get("content-type"), "image/png");
  EXPECT_EQ(b.headers.get("cache-control"), "public, max-age=86400");
  auto metrics = call("GET", ctl("/metrics"));
  EXPECT_EQ(metrics.headers.get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The process's own thread count, whatever it is on this machine.
  const auto threads_at = metrics.body.find("\nzentu_process_threads ");
  ASSERT_NE(threads_at, std::string::npos);
  // The searched text is 23 characters long with its line end and space, so adding 23 lands on the
  // number. The leading line end makes the match start a line, which skips comment lines that
  // merely mention the name.
  EXPECT_GE(std::atoi(metrics.body.c_str() + threads_at + 23), 1);
  auto unknown = call("GET", ctl("/api/unknown"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  // This route answers anyone without a token, yet a Host header naming another site is still
  // turned away.
  EXPECT_EQ(call("GET", ctl("/api/kill-switch"), {{"host", "evil.example"}}).status, 403);
  auto dash = call("GET", ctl("/api/dashboard"));
  auto d = json_of(dash);
  for (const char* key : {"cache_hit_rate_5m", "enforcement_mode", "flight_events", "kill_switch_mode",
                          "kill_switch_scope", "recent_requests", "updated_at"})
    EXPECT_TRUE(d.contains(key)) << key;
  // The line end and two spaces before the key show that this answer is indented, unlike the
  // compact session labels.
  EXPECT_NE(dash.body.find("\n  \"agent_loops_stopped_total\""), std::string::npos);
}

// The table body with the given id in a dumped DOM.
std::string tbody(const std::string& dom, const std::string& id) {
  auto start = dom.find("<tbody id=\"" + id + "\">");
  // An unknown id gives an empty string. Checks that some text is absent would then pass, so pair
  // them with one for text that must be present.
  if (start == std::string::npos) return "";
  auto end = dom.find("</tbody>", start);
  return dom.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(ControlPlane, DashboardRendersLiveDataInHeadlessChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium))
    GTEST_SKIP() << "chromium is not installed at /usr/bin/chromium; skipping the browser test";
  HeaderList json_ct{{"content-type", "application/json"}};
  // This call and the next two give the page something to show: an engaged switch, an event whose
  // texts look like markup, and a relayed request.
  ASSERT_EQ(call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"engaged":true,"scope":"llm"})").status,
            200);
  ASSERT_EQ(call("POST", ctl("/api/mcp-event"), with_token(json_ct),
                 R"({"plane":"mcp","kind":"tool_call","session":"browser-s","tool_name":"<b>bold</b>",)"
                 R"("detail":"<img src=x onerror=alert(1)>"})")
                .status,
            200);
  call("GET", data("/v1/models"), {{"authorization", "Bearer bridge-secret"}});

  fs::path profile = home_ / "chromium";
  // Each run gets a profile directory of its own under the suite's home, so the second browser
  // starts without state from the first, and the suite's tear-down removes both.
  auto run_chromium = [&](const std::string& name, std::vector<std::string> extra) {
    // The virtual time budget lets the page's timers run on for 6000 virtual milliseconds before
    // the output is taken, which gives its polls time to fill the tables.
    std::vector<std::string> args{"--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (profile / name).string(),
                                  "--virtual-time-budget=6000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(ctl("/dashboard"));
    auto p = std::make_unique<test::ChildProcess>(chromium, args,
                                                  std::map<std::string, std::optional<std::string>>{
                                                      {"HOME", (profile / "home").string()}});
    return p;
  };

  auto dump = run_chromium("dom", {"--dump-dom"});
  ASSERT_EQ(dump->wait_exit(90s), 0) << dump->err();
  const std::string& dom = dump->out();
  ASSERT_NE(dom.find("Zentu Proxy"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Live • "), std::string::npos);  // a poll of /api/dashboard succeeded
  std::string flight = tbody(dom, "flight-body");
  EXPECT_NE(flight.find("operator engaged kill switch (scope: llm)"), std::string::npos) << flight;
  EXPECT_EQ(flight.find("Awaiting governance events"), std::string::npos) << flight;
  // At least two rows are due, one for the kill switch and one for the tool call posted above.
  std::size_t rows = 0;
  for (auto p = flight.find("<tr>"); p != std::string::npos; p = flight.find("<tr>", p + 1)) ++rows;
  EXPECT_GE(rows, 2u) << flight;  // the table is filled with events, not a placeholder row
  // Client-supplied texts arrive as text, never as markup.
  EXPECT_NE(flight.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << flight;
  // The event's text has src=x without quotes, but a browser writes attributes of real elements
  // with quotes. Finding the quoted form would mean that the text had become an element.
  EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos);
  EXPECT_EQ(dom.find("<b>bold</b>"), std::string::npos);
  EXPECT_NE(dom.find("ENGAGED · LLM"), std::string::npos);
  EXPECT_NE(dom.find("browser-s"), std::string::npos);  // the session index was loaded
  // The posture table holds the findings of the scan of the proxy's home.
  std::string posture = tbody(dom, "posture-body");
  // The suite's set-up wrote a client configuration with a single server named fs that is given
  // "/" as its root. That one entry accounts for the finding, its name and the count of one.
  EXPECT_NE(posture.find("MCP_BROAD_FS"), std::string::npos) << posture;
  EXPECT_NE(posture.find("claude-code:fs"), std::string::npos) << posture;
  EXPECT_EQ(posture.find("Running posture scan"), std::string::npos) << posture;
  EXPECT_NE(dom.find("1 MCP server(s), 0 skill/instruction input(s)"), std::string::npos);

  // Kept beside the binary and not in the suite's home, so the picture is still there once the
  // tear-down has deleted that directory.
  fs::path artifacts = fs::path(binary()).parent_path() / "artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "dashboard.png";
  // Removes the picture of an earlier run, which would otherwise satisfy the checks below if the
  // browser wrote nothing.
  fs::remove(shot);
  auto picture = run_chromium("shot", {"--window-size=1280,1600", "--screenshot=" + shot.string()});
  ASSERT_EQ(picture->wait_exit(90s), 0) << picture->err();
  std::ifstream png(shot, std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  // The eight bytes are the PNG signature. They show the file type only, so the size check after
  // it guards against a picture with next to nothing in it.
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
  EXPECT_GT(fs::file_size(shot), 10000u);

  call("POST", ctl("/api/kill-switch"), with_token(json_ct), R"({"engaged":false})");
}

TEST_F(ControlPlane, ApproveCommandGrantsThroughTheRunningProxy) {
  // Runs the same binary as a command line client against the proxy that is already up. The
  // lifetime is given as "+60" to show that the sign is accepted and does not appear in the
  // output.
  test::ChildProcess tool(binary(),
                          {"approve", "--server", "git", "--tool", "push", "--args-hash", "abc123", "--session", "s7",
                           "--ttl", "+60"},
                          {{"ZENTU_METRICS_ADDR", control_},
                           {"ZENTU_CONTROL_TOKEN", token_},
                           {"ZENTU_STATE_DIR", (home_ / "state").string()}});
  ASSERT_EQ(tool.wait_exit(20s), 0) << tool.err();
  EXPECT_EQ(tool.out(), "approved 'push' on 'git' (args abc123) for 60s in session s7\n");
  // Asks the proxy itself, so the check does not rest on what the command claims. The session has
  // to be named, since the grant was made for s7.
  EXPECT_EQ(call("GET", ctl("/api/approvals?server=git&tool=push&args_hash=abc123&session=s7")).body,
            R"({"granted":true})");

  // The token from the state directory's file works as well.
  test::ChildProcess from_file(binary(), {"approve", "--server", "git", "--tool", "pull", "--args-hash", "x"},
                               {{"ZENTU_METRICS_ADDR", control_},
                                {"ZENTU_CONTROL_TOKEN", std::nullopt},
                                {"ZENTU_STATE_DIR", (home_ / "state").string()}});
  ASSERT_EQ(from_file.wait_exit(20s), 0) << from_file.err();
  // Without --ttl the default of 300 seconds applies, and without --session the line ends there.
  EXPECT_EQ(from_file.out(), "approved 'pull' on 'git' (args x) for 300s\n");

  // Here the command reaches the proxy and is refused by it, so the message carries the HTTP
  // status. Problems found before sending are worded differently.
  test::ChildProcess wrong(binary(), {"approve", "--server", "g", "--tool", "t", "--args-hash", "h"},
                           {{"ZENTU_METRICS_ADDR", control_}, {"ZENTU_CONTROL_TOKEN", "not-the-token"}});
  EXPECT_EQ(wrong.wait_exit(20s), 1);
  EXPECT_EQ(wrong.err(), "approve failed: proxy returned 401 Unauthorized\n");
}

// A refusal is told with the status number and its standard reason phrase
// (just the number for one the standards do not name).
TEST(ApproveCommand, RefusalsNameTheStatusAndItsPhrase) {
  ASSERT_NE(binary(), nullptr);
  MockUpstream control;
  // The variable takes host and port only, so the scheme is cut off.
  const std::string addr = control.url().substr(std::string("http://").size());
  // The row with 308 also shows that a redirect is reported like any other refusal and not
  // followed.
  const std::pair<const char*, const char*> cases[] = {
      {"308", "308 Permanent Redirect"},
      {"402", "402 Payment Required"},
      {"410", "410 Gone"},
      {"418", "418 I'm a teapot"},
      {"429", "429 Too Many Requests"},
      {"451", "451 Unavailable For Legal Reasons"},
      {"505", "505 HTTP Version Not Supported"},
      {"511", "511 Network Authentication Required"},
      {"499", "499"},
  };
  for (const auto& [status, shown] : cases) {
    // The expected status travels as the tool's name, which the mock turns into its answer.
    test::ChildProcess p(binary(), {"approve", "--server", "s", "--tool", status, "--args-hash", "h"},
                         {{"ZENTU_CONTROL_TOKEN", "x"}, {"ZENTU_METRICS_ADDR", addr}});
    EXPECT_EQ(p.wait_exit(20s), 1) << status;
    EXPECT_EQ(p.err(), std::string("approve failed: proxy returned ") + shown + "\n");
    EXPECT_EQ(p.out(), "");
  }
}

TEST(ApproveCommand, FailuresAreReportedInOrder) {
  ASSERT_NE(binary(), nullptr);
  // A state directory without a token file, needed for the case where neither the variable nor the
  // file supplies a token.
  fs::path empty = fs::path(::testing::TempDir()) / ("zentu-approve-empty-" + std::to_string(::getpid()));
  fs::remove_all(empty);
  fs::create_directories(empty);
  // The arguments are checked first, then the token, and only then is the proxy contacted. An
  // option at the very end without its value counts as missing. The third row also points at port
  // 1, but the missing token is what gets reported, so no connection was needed to find it.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{"approve", "--server", "s", "--tool", "t"},
       {{"ZENTU_CONTROL_TOKEN", "x"}},
       "approve: --server, --tool, and --args-hash are required\n"},
      {{"approve", "--server", "s", "--tool", "t", "--args-hash"},
       {{"ZENTU_CONTROL_TOKEN", "x"}},
       "approve: --server, --tool, and --args-hash are required\n"},
      {{"approve", "--server", "s", "--tool", "t", "--args-hash", "h"},
       {{"ZENTU_CONTROL_TOKEN", "  "}, {"ZENTU_STATE_DIR", empty.string()}, {"ZENTU_METRICS_ADDR", ":1"}},
       "approve: no control token found (set ZENTU_CONTROL_TOKEN or start the proxy once to create " +
           (empty / "control.token").string() + ")\n"},
  };
  for (auto& c : cases) {
    test::ChildProcess p(binary(), c.args, c.env);
    EXPECT_EQ(p.wait_exit(20s), 1);
    EXPECT_EQ(p.err(), c.err);
    // Failures go to the error stream alone, so a script reading the normal output is never handed
    // a half-true confirmation.
    EXPECT_EQ(p.out(), "");
  }
  test::ChildProcess unreachable(binary(), {"approve", "--server", "s", "--tool", "t", "--args-hash", "h"},
                                 {{"ZENTU_CONTROL_TOKEN", "x"}, {"ZENTU_METRICS_ADDR", ":1"}});
  EXPECT_EQ(unreachable.wait_exit(20s), 1);
  EXPECT_TRUE(unreachable.err().starts_with("approve failed: proxy unreachable at 127.0.0.1:1: ")) << unreachable.err();
  fs::remove_all(empty);
}

}  // namespace
