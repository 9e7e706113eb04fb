// The upstream forwarding and streaming responses against a scripted mock
// upstream on loopback, through a test route on a real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "http/harness.hpp"
#include "http/runtime.hpp"
#include "proxy/fixtures.hpp"
#include "proxy/forward.hpp"
#include "proxy/streaming.hpp"

namespace {

using namespace zentu;
using namespace std::chrono_literals;
using http::testing::eventually;
using http::testing::RawClient;
using http::testing::TestServer;
using proxy::forward::Forwarder;
using proxy::forward::WireForm;

// A line that starts with a colon is a comment in an event stream, so clients skip it. The
// streamed replies below begin with it even when the upstream fails.
constexpr std::string_view kBoot = ": pellacore bootstrap stream\n\n";
constexpr std::string_view kRoute = "/v1/chat/completions";

// The upstream's form of the answer: CRLF line ends and a placeholder where the secret was. The
// cache must hold exactly these bytes, while the client gets `kClientAnswer`.
const std::string kAnswerCrlf =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo [REDACTED_SECRET_1]\"},\"index\":0}]}\r\n\r\n"
    "data: [DONE]\r\n\r\n";

// ---- the mock upstream --------------------------------------------------

struct Probe {
  // Guards the three vectors, which the mock server fills while the test reads them. They grow
  // together, so one index means the same request in each.
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  std::vector<http::Headers> headers;
  std::atomic<int> hang_destroyed{0};
  // Takes the lock itself, so a caller that already holds `mu` would deadlock.
  std::size_t count() {
    std::lock_guard l(mu);
    return paths.size();
  }
};

// Sends one event, then nothing until it is destroyed.
class HangBody final : public http::BodyStream {
 public:
  explicit HangBody(std::shared_ptr<Probe> p) : probe_(std::move(p)) {}
  // The count is how a test learns that the proxy let go of the upstream response.
  ~HangBody() override { ++probe_->hang_destroyed; }
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return http::StreamChunk(std::string("data: {\"choices\":[]}\n\n"));
    }
    // Never yields again and never ends, so the stream can finish only by being destroyed while it
    // waits here.
    for (;;) co_await http::sleep_for(20ms);
  }

 private:
  std::shared_ptr<Probe> probe_;
  bool sent_ = false;
};

http::Response sse(std::unique_ptr<http::BodyStream> body) {
  auto res = http::Response::streamed(200, std::move(body));
  res.headers.add("content-type", "text/event-stream");
  return res;
}

// The first path segment picks the behaviour, so one server plays all the upstreams. The probe is
// taken by value because the coroutine can outlive the call that started it.
http::Task<http::Response> mock_upstream(std::shared_ptr<Probe> probe, http::Request req) {
  std::string path(req.path());
  {
    // Released at the end of this block, before any co_await: a mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another. Recording first also means
    // that a request which later times out is still counted.
    std::lock_guard l(probe->mu);
    probe->paths.push_back(path);
    probe->bodies.push_back(req.body);
    probe->headers.push_back(req.headers);
  }
  // For "/ok/v1/chat/completions" the second slash is at 3, which gives "/ok". Without a second
  // slash the whole path is the scope.
  const std::string scope = path.substr(0, path.find('/', 1));
  if (scope == "/ok") {
    // Chunks cut inside "\r\n\r\n" and inside a line.
    std::vector<std::string> chunks{kAnswerCrlf.substr(0, 7), kAnswerCrlf.substr(7, 55), kAnswerCrlf.substr(62, 1),
                                    kAnswerCrlf.substr(63)};
    co_return sse(std::make_unique<proxy::testing::ScriptedBody>(std::move(chunks)));
  }
  // Ends in good order but without the [DONE] event, which makes the answer incomplete.
  if (scope == "/nodone")
    co_return sse(std::make_unique<proxy::testing::ScriptedBody>(std::vector<std::string>{"data: {}\n\n"}));
  if (scope == "/reset")
    co_return sse(std::make_unique<proxy::testing::ScriptedBody>(
        std::vector<std::string>{"data: {\"choices\":[]}\n\n", "!ERR:reset"}));
  if (scope == "/hang") co_return sse(std::make_unique<HangBody>(probe));
  if (scope == "/s503") co_return http::Response::text(503, "busy");
  if (scope == "/s400")
    co_return http::Response::bytes(400, R"({"error":{"message":"bad [REDACTED_SECRET_1]"}})", "application/json");
  if (scope == "/s500") co_return http::Response::text(500, "upstream exploded\n");
  // Invalid UTF-8 together with blank lines that look like event borders, to show that an error
  // body is not parsed or rewritten on its way to the client.
  if (scope == "/s404bytes")
    co_return http::Response::bytes(404, std::string("not utf-8: \xff\xfe\r\n\r\ndata: x\n\n"), "text/plain");
  if (scope == "/s401empty") co_return http::Response::empty(401);
  // Holds back the status line for a second, well over the 150 ms header time-out that the tests
  // set for it.
  if (scope == "/slow") {
    co_await http::sleep_for(1s);
    co_return http::Response::text(200, "late");
  }
  if (scope == "/json")
    co_return http::Response::bytes(200, R"({"choices":[{"message":{"content":"use [REDACTED_SECRET_1]"}}]})",
                                    "application/json");
  co_return http::Response::empty(404);
}

http::Router mock_router(std::shared_ptr<Probe> probe) {
  http::Router r;
  // No routes are registered, so each request arrives here whatever its method or path.
  r.fallback([probe](http::Request req) { return mock_upstream(probe, std::move(req)); });
  return r;
}

// A loopback port with nothing listening.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname fills in the chosen port, in network byte order, which ntohs turns back. The
  // socket never listened, so a connection to the port is refused.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- the proxy's test route ---------------------------------------------

struct RouteSetup {
  // Copied into the handler and into each request, so the shared pointers keep the forwarder and
  // the map alive while a response is still streaming.
  std::shared_ptr<const Forwarder> state;
  std::shared_ptr<guardrail::redaction_map::RedactionMap> map;
};

http::Task<http::Response> test_route(RouteSetup setup, http::Request req) {
  proxy::forward::UpstreamCall call;
  // A plain text search: it depends on the body being written without a space after the colon, as
  // the tests do.
  call.stream = req.body.find("\"stream\":true") != std::string::npos;
  // Lets a test choose the cache key directly; without the header the key is empty.
  call.cache_key = std::string(req.headers.get("x-test-key").value_or(""));
  call.headers = req.headers;
  call.body = req.body;
  call.model = "gpt-x";
  call.start = std::chrono::steady_clock::now();
  call.path = std::string(kRoute);
  call.map = setup.map;
  call.form = WireForm::OpenAI;
  auto res = co_await proxy::forward::forward_upstream(setup.state, std::move(call));
  co_return res;
}

// What the server's start-up gives the forwarder under the default
// configuration, with the upstream given here.
proxy::Upstream default_upstream(http::Client client, std::string upstream_url) {
  // Designated initialisers must follow the order of declaration; members not named here keep
  // their defaults.
  return proxy::Upstream{.http_client = std::move(client),
                         .upstream_url = std::move(upstream_url),
                         .moe_default_model = "llama3"};
}

// Status 0 means that no response arrived. `body_failed` tells a body that broke off from one that
// ended and was empty.
struct Reply {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
  bool body_failed = false;
};

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first secret put into the map, so it gets number 1 and the mock's [REDACTED_SECRET_1]
    // stands for it.
    map->placeholder_for("s3cr3t-value");
    auto c = http::Client::create(client_loop.executor());
    ASSERT_TRUE(c);
    client.emplace(std::move(c).value());
  }

  std::string base(const std::string& scope) { return upstream.url(scope); }

  // May be called again within a test: it replaces the forwarder and the proxy server, while the
  // mock upstream, the store and the metrics stay. Counters therefore add up over the cases of a
  // test.
  void start_proxy(std::string upstream_url, std::optional<std::string> fallback = std::nullopt,
                   std::chrono::steady_clock::duration header_timeout = 60s) {
    // Answers are written to the cache in the background, as at start-up.
    tmp.store().enable_write_behind();
    proxy::Upstream up = default_upstream(*client, std::move(upstream_url));
    up.fallback_url = std::move(fallback);
    up.upstream_header_timeout = header_timeout;
    // `bridge` has to be set before the start. A bridge token without an upstream key is the
    // misconfigured state, in which no request can be sent on.
    if (bridge) {
      up.bridge_token = "bridge-token";
      up.upstream_api_key.reset();
    }
    state = std::make_shared<const Forwarder>(Forwarder{std::move(up), tmp.store(), metrics, pool});
    http::Router r;
    RouteSetup setup{state, map};
    r.route("POST", std::string(kRoute), [setup](http::Request req) { return test_route(setup, std::move(req)); });
    // emplace destroys the previous server before it builds the new one.
    proxy.emplace(std::move(r));
  }

  // Blocks until the whole reply has been read. The two bodies differ by the stream member, which
  // `test_route` looks for.
  Reply call(bool stream, const std::string& key = "") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = proxy->url(std::string(kRoute));
    req.body = stream ? R"({"model":"gpt-x","stream":true})" : R"({"model":"gpt-x"})";
    req.headers.add("authorization", "Bearer client-key");
    // `set` replaces the client key added above, so the request has a single authorization header.
    if (bridge) req.headers.set("authorization", "Bearer bridge-token");
    if (!key.empty()) req.headers.add("x-test-key", key);
    return client_loop.run(fetch(*client, std::move(req)));
  }

  // Static and with its arguments by value, so the coroutine holds all it needs in its own frame.
  static http::Task<Reply> fetch(http::Client c, http::ClientRequest req) {
    Reply out;
    auto sent = co_await c.send(std::move(req));
    if (!sent) co_return out;
    out.status = sent->status;
    out.headers = sent->headers;
    auto body = co_await http::read_to_end(*sent->body);
    // A transport error in mid-body leaves the text empty and sets the flag; status and headers
    // are kept.
    if (body) out.body = std::move(body).value();
    else out.body_failed = true;
    co_return out;
  }

  double errors(std::string_view cls) { return metrics.errors_total->with_label_values({"openai", cls}).get(); }
  double requests(std::string_view stream) {
    return metrics.requests_total->with_label_values({"openai", kRoute, stream}).get();
  }

  // The order of the members matters, as they are destroyed in reverse: the proxy server goes
  // first, then the forwarder, pool, client and loop it works with, then the metrics and the
  // store, and the mock upstream and its probe last.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  TestServer upstream{mock_router(probe)};
  proxy::testing::TempStore tmp;
  metrics::MetricsRegistry metrics;
  std::shared_ptr<guardrail::redaction_map::RedactionMap> map =
      std::make_shared<guardrail::redaction_map::RedactionMap>();
  // Declared before `client`, which is created on this loop's executor and so must be destroyed
  // earlier.
  http::testing::Loop client_loop;
  std::optional<http::Client> client;
  std::shared_ptr<http::BlockingPool> pool = std::make_shared<http::BlockingPool>(4);
  std::shared_ptr<const Forwarder> state;
  bool bridge = false;
  std::optional<TestServer> proxy;
};

// Differs from `kAnswerCrlf` in three ways: the bootstrap comment in front, LF line ends, and the
// secret in place of its placeholder.
const std::string kClientAnswer = std::string(kBoot) +
                                  "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\n\n"
                                  "data: {\"choices\":[{\"delta\":{\"content\":\"lo s3cr3t-value\"},\"index\":0}]}\n\n"
                                  "data: [DONE]\n\n";

TEST_F(ForwardTest, StreamRelaysRestoresAndCachesTheUpstreamBytes) {
  start_proxy(base("/ok"));
  Reply r = call(true, "key-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
  EXPECT_EQ(r.headers.get("x-accel-buffering"), "no");
  EXPECT_FALSE(r.headers.contains("x-zentu-cache"));
  EXPECT_EQ(r.body, kClientAnswer);
  auto e = tmp.store().get("key-1");
  // Two checks in one: the lookup worked, and it found an entry.
  ASSERT_TRUE(e && *e);
  // The stored bytes keep the placeholder, so the secret itself does not get into the cache.
  EXPECT_EQ((*e)->raw_sse, kAnswerCrlf);
  tmp.store().flush();  // the entry is written (and counted) after the stream ended
  EXPECT_EQ(metrics.cache_stores_total->with_label_values({"openai"}).get(), 1);
  // Polled, because the client can have the last byte before the proxy has counted the request.
  EXPECT_TRUE(eventually([&] { return requests("true") == 1; }));
  // What went upstream.
  std::lock_guard l(probe->mu);
  ASSERT_EQ(probe->paths.size(), 1u);
  EXPECT_EQ(probe->paths[0], "/ok/v1/chat/completions");
  EXPECT_EQ(probe->bodies[0], R"({"model":"gpt-x","stream":true})");
  EXPECT_EQ(probe->headers[0].get("content-type"), "application/json");
  // Without a bridge token the client's own credential is passed on.
  EXPECT_EQ(probe->headers[0].get("authorization"), "Bearer client-key");
  EXPECT_FALSE(probe->headers[0].contains("x-test-key"));
}

TEST_F(ForwardTest, IncompleteOrBrokenStreamsAreNotCached) {
  start_proxy(base("/nodone"));
  Reply r = call(true, "nd");
  // The client still gets all that the upstream sent; the missing [DONE] affects just the caching.
  EXPECT_EQ(r.body, std::string(kBoot) + "data: {}\n\n");
  EXPECT_FALSE(*tmp.store().get("nd"));

  start_proxy(base("/reset"));
  r = call(true, "rs");
  EXPECT_TRUE(r.body_failed);  // the response is aborted, not ended
  EXPECT_FALSE(*tmp.store().get("rs"));
  // Covers both streams, as the metrics outlive the restart of the proxy.
  EXPECT_EQ(metrics.cache_stores_total->with_label_values({"openai"}).get(), 0);
}

TEST_F(ForwardTest, OneFailoverToTheFallback) {
  struct Case {
    const char* name;
    std::string first;
    std::chrono::steady_clock::duration timeout;
  };
  // Refuses connections, so this failure comes before any response.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"503", base("/s503"), 60s},
      {"transport", dead, 60s},
      {"header time-out", base("/slow"), 150ms},
  };
  for (const auto& c : cases) {
    for (bool stream : {true, false}) {
      // Restarted for each call, with the failing upstream first and the working one as its
      // fallback.
      start_proxy(c.first, base("/ok"), c.timeout);
      // Index of the first request this call will cause. For the 503 and the time-out that is the
      // failed attempt, so the body check below compares two requests. The dead port records
      // nothing, and there the index is the fallback's own request.
      std::size_t before = probe->count();
      Reply r = call(stream);
      EXPECT_EQ(r.status, 200) << c.name;
      if (stream) {
        EXPECT_EQ(r.body, kClientAnswer) << c.name;
      } else {
        EXPECT_EQ(r.body, kAnswerCrlf) << c.name;  // the whole body, restored only when JSON
      }
      std::lock_guard l(probe->mu);
      EXPECT_EQ(probe->paths.back(), "/ok/v1/chat/completions") << c.name;
      EXPECT_EQ(probe->bodies.back(), probe->bodies[before]) << c.name;  // the identical request
    }
  }
  // A failure that the fallback makes good is not counted as an error.
  EXPECT_EQ(errors("upstream") + errors("timeout"), 0);
}

TEST_F(ForwardTest, FailuresWithoutFallbackGiveFixedEventsAndProblems) {
  struct Case {
    const char* name;
    std::string url;
    std::chrono::steady_clock::duration timeout;
    // The streamed call is judged by `event`; `status` and `title` belong to the non-streamed
    // call.
    std::string event;
    std::uint16_t status;
    std::string title;
    std::string cls;
  };
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"503", base("/s503"), 60s, std::string(proxy::forward::kUpstreamFailureEvent), 502, "Upstream Error",
       "upstream"},
      {"transport", dead, 60s, std::string(proxy::forward::kUpstreamFailureEvent), 502, "Upstream Error", "upstream"},
      {"time-out", base("/slow"), 150ms, std::string(proxy::forward::kTimeoutEvent), 504, "Gateway Timeout", "timeout"},
  };
  for (const auto& c : cases) {
    start_proxy(c.url, std::nullopt, c.timeout);
    Reply streamed = call(true, "never");
    // The status and the bootstrap comment are sent before the upstream's fate is known, so a
    // failure can only be told as an event inside a 200 response.
    EXPECT_EQ(streamed.status, 200) << c.name;
    EXPECT_EQ(streamed.body, std::string(kBoot) + c.event) << c.name;
    Reply whole = call(false);
    EXPECT_EQ(whole.status, c.status) << c.name;
    EXPECT_NE(whole.body.find("\"title\":\"" + c.title + "\""), std::string::npos) << whole.body;
    EXPECT_EQ(whole.headers.get("content-type"), "application/problem+json") << c.name;
  }
  // The 503 and the dead port count here, each once streamed and once not, which gives 4; the
  // time-out gives the 2 below.
  EXPECT_EQ(errors("upstream"), 4);
  EXPECT_EQ(errors("timeout"), 2);
  EXPECT_FALSE(*tmp.store().get("never"));

  // Read by `start_proxy`, so it is set before the restart. The upstream would answer, but there
  // is no key to send to it.
  bridge = true;
  start_proxy(base("/ok"));
  EXPECT_EQ(call(true).body, std::string(kBoot) + std::string(proxy::forward::kMisconfiguredEvent));
  Reply whole = call(false);
  EXPECT_EQ(whole.status, 503);
  // This problem body has the type about:blank, the form that the bridge token's own errors use.
  EXPECT_NE(whole.body.find("\"type\":\"about:blank\""), std::string::npos);
  EXPECT_EQ(errors("misconfigured"), 2);
  EXPECT_EQ(probe->count(), 4u);  // 503 and time-out twice each; the misconfigured ones never left
}

TEST_F(ForwardTest, UpstreamErrorStatusAfterTheStreamBegan) {
  // The provider's error body follows the bootstrap comment byte for byte,
  // whatever it holds.
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/s400", R"({"error":{"message":"bad [REDACTED_SECRET_1]"}})"},
      {"/s500", "upstream exploded\n"},
      {"/s404bytes", std::string("not utf-8: \xff\xfe\r\n\r\ndata: x\n\n")},
      {"/s401empty", ""},
  };
  // Running total of upstream errors, since the counter is not reset between the cases.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    start_proxy(base(c.path));
    Reply r = call(true, "e");
    EXPECT_EQ(r.status, 200);
    // In a stream the placeholder of the 400 body stays as it is; the non-streamed reply further
    // down gets the secret restored.
    EXPECT_EQ(r.body, std::string(kBoot) + c.body);
    EXPECT_FALSE(*tmp.store().get("e"));
    EXPECT_EQ(errors("upstream"), ++n);
  }

  start_proxy(base("/s400"));
  // A non-streamed client gets the status and the body, with the upstream's
  // content type when it gave one.
  Reply whole = call(false);
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(whole.body, R"({"error":{"message":"bad s3cr3t-value"}})");
  EXPECT_EQ(whole.headers.get("content-type"), "application/json");
  EXPECT_EQ(whole.headers.get_all("content-type").size(), 1u);
  // Four streamed cases and this one, so 5.
  EXPECT_EQ(errors("upstream"), n + 1);
}

TEST_F(ForwardTest, NonStreamedJsonAnswerIsRestored) {
  start_proxy(base("/json"));
  Reply r = call(false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"choices":[{"message":{"content":"use s3cr3t-value"}}]})");
  // Read without polling, unlike the streamed count: the request must be counted by the time the
  // client has the whole answer.
  EXPECT_EQ(requests("false"), 1);
  EXPECT_EQ(metrics.redaction_restores_total->get(), 1);
}

TEST_F(ForwardTest, ClientLeavingMidStreamStopsTheUpstreamAndCountsOnce) {
  start_proxy(base("/hang"));
  {
    // Its destructor at the end of the block closes the connection, which is how the client
    // leaves.
    RawClient raw(proxy->port());
    ASSERT_TRUE(raw.connected());
    std::string req =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nx-test-key: gone\r\n"
        "content-type: application/json\r\ncontent-length: 31\r\n\r\n"
        R"({"model":"gpt-x","stream":true})";
    raw.send(req);
    // Waiting for the first event makes sure that the upstream stream is open and relayed before
    // the client goes away.
    std::string seen = raw.read_until("data: {\"choices\":[]}");
    ASSERT_NE(seen.find("data: {\"choices\":[]}"), std::string::npos);
    EXPECT_EQ(probe->hang_destroyed, 0);
  }
  // The proxy has to notice the closed connection by itself, as the hanging upstream sends nothing
  // more that could fail to be relayed.
  EXPECT_TRUE(eventually([&] { return probe->hang_destroyed == 1; }));
  EXPECT_TRUE(eventually([&] { return requests("true") == 1; }));
  // Gives a second, wrong count time to appear; the poll above would already be satisfied by the
  // first.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests("true"), 1);
  EXPECT_FALSE(*tmp.store().get("gone"));
}

// Nothing is sent here; the settings change step by step, and each check depends on the ones made
// before it.
TEST_F(ForwardTest, UpstreamUrlByModel) {
  proxy::Upstream s = default_upstream(*client, "http://127.0.0.1:9000");
  s.upstream_url = "http://up";
  s.moe_default_model = "llama3";
  // The default model has no local address to go to yet, so the main upstream serves it.
  EXPECT_EQ(proxy::get_upstream_url(s, "llama3"), "http://up");
  s.local_upstream_url = "http://local";
  s.cheap_model = "mini";
  s.cheap_model_url = "http://cheap";
  s.local_model_pattern = std::make_shared<const re2::RE2>("^mi");
  // "llama3" does not match ^mi; it goes to the local upstream because it is the default model.
  EXPECT_EQ(proxy::get_upstream_url(s, "llama3"), "http://local");
  EXPECT_EQ(proxy::get_upstream_url(s, "mini"), "http://local");  // local wins over cheap
  s.local_model_pattern.reset();
  // With the pattern gone, "mini" is no longer local and its match with `cheap_model` decides.
  EXPECT_EQ(proxy::get_upstream_url(s, "mini"), "http://cheap");
  EXPECT_EQ(proxy::get_upstream_url(s, "gpt-4o"), "http://up");
  s.local_upstream_url.reset();
  EXPECT_EQ(proxy::get_upstream_url(s, "llama3"), "http://up");
}

TEST(ForwardedHeaders, OnlyTheFourUsableNames) {
  http::Headers in;
  // The bytes C3 A9 are outside ASCII, which makes this value unusable: the header is dropped, not
  // sent in changed form. The tab in the next value is allowed.
  in.add("authorization", "Bearer k\xc3\xa9y");
  in.add("x-api-key", "key\tone");
  in.add("anthropic-version", "2023-06-01");
  in.add("x-session-id", "s");
  in.add("content-type", "text/plain");
  http::ClientRequest req = proxy::forward::with_forwarded_headers(http::ClientRequest{}, in);
  // The client's text/plain is replaced, because the body sent upstream is JSON.
  EXPECT_EQ(req.headers.get("content-type"), "application/json");
  EXPECT_FALSE(req.headers.contains("authorization"));
  EXPECT_EQ(req.headers.get("x-api-key"), "key\tone");
  EXPECT_EQ(req.headers.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(req.headers.contains("x-session-id"));
  // Content-type, x-api-key and anthropic-version; the count shows that nothing else came along.
  EXPECT_EQ(req.headers.size(), 3u);
}

}  // namespace
