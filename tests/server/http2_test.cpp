// The real binary over HTTP/2 on both listeners: curl with prior knowledge
// and with the h2c upgrade, and Node's HTTP/2 client for many concurrent
// streams and a reset mid-answer.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "http/harness.hpp"
#include "support/proxy_fixture.hpp"

using namespace zentu;
using namespace std::chrono_literals;

namespace {

bool have(const char* tool) { return std::system((std::string(tool) + " --version >/dev/null 2>&1").c_str()) == 0; }

struct CurlResult {
  int exit = -1;
  std::string version;  // "1.1" or "2"
  int status = 0;
  std::string body;
};

CurlResult curl(std::vector<std::string> args) {
  const std::string marker = "\n--curl:";
  std::vector<std::string> argv{"curl", "-sS", "-w", marker + "%{http_version} %{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ChildProcess p("/usr/bin/env", argv, {});
  CurlResult r;
  r.exit = p.wait_exit(30s);
  const std::string& out = p.out();
  auto at = out.rfind(marker);
  if (at == std::string::npos) return r;
  r.body = out.substr(0, at);
  std::string tail = out.substr(at + marker.size());
  r.version = tail.substr(0, tail.find(' '));
  r.status = std::atoi(tail.substr(tail.find(' ') + 1).c_str());
  return r;
}

std::string chat_body(const std::string& prompt, bool stream) {
  return std::string(R"({"model":"m","stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + prompt + R"("}]})";
}

std::vector<std::string> post_json(const std::string& url, const std::string& body) {
  return {"-H", "content-type: application/json", "--data-binary", body, url};
}

// zentu_requests_total of the streamed chat route, from /metrics.
long chat_requests(test::BackgroundRuntime& rt, const test::Proxy& proxy) {
  auto m = test::send(rt, "GET", proxy.control_url() + "/metrics", "");
  const std::string series = R"(zentu_requests_total{provider="openai",route="/v1/chat/completions",stream="true"} )";
  auto at = m.body.find(series);
  return at == std::string::npos ? 0 : std::atol(m.body.c_str() + at + series.size());
}

}  // namespace

TEST(Http2Binary, CurlGetsTheSameAnswersAsOverHttp1OnBothListeners) {
  if (!have("curl")) GTEST_SKIP() << "curl is missing";
  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};
  test::Proxy proxy(upstream.url());
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const std::string chat = proxy.url() + "/v1/chat/completions";

  auto health = curl({"--http2-prior-knowledge", proxy.url() + "/healthz"});
  EXPECT_EQ(health.version, "2");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"zentu-proxy"})");

  // Each answer once over HTTP/1.1 and once over HTTP/2, with prior knowledge
  // and by upgrade; distinct prompts keep every streamed one a cache miss.
  struct Case {
    std::string mode;
    bool stream;
  } cases[] = {{"--http2-prior-knowledge", false},
               {"--http2-prior-knowledge", true},
               {"--http2", false},
               {"--http2", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.stream ? " streamed" : " whole"));
    auto over1 = curl(post_json(chat, chat_body("one " + std::to_string(n), c.stream)));
    auto over2 = curl(post_json(chat, chat_body("two " + std::to_string(n), c.stream)));
    ++n;
    std::vector<std::string> args{c.mode};
    auto a2 = post_json(chat, chat_body("three " + std::to_string(n), c.stream));
    args.insert(args.end(), a2.begin(), a2.end());
    auto h2 = curl(args);
    EXPECT_EQ(over1.version, "1.1");
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h2.status, 200);
    EXPECT_EQ(h2.body, over1.body);
    EXPECT_EQ(over2.body, over1.body);
    if (c.stream) {
      EXPECT_EQ(h2.body.rfind(": pellacore bootstrap stream\n\n", 0), 0u) << h2.body;
      EXPECT_NE(h2.body.find("data: [DONE]"), std::string::npos) << h2.body;
    }
  }

  // The control plane: the token, and the host check on :authority (curl
  // sends a Host option as :authority on HTTP/2).
  const std::vector<std::string> token{"-H", std::string("x-zentu-control-token: ") + test::Proxy::kToken};
  for (const char* mode : {"--http2-prior-knowledge", "--http2"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args{mode};
    args.insert(args.end(), token.begin(), token.end());
    args.push_back(proxy.control_url() + "/metrics");
    auto metrics = curl(args);
    EXPECT_EQ(metrics.version, "2");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("zentu_requests_total"), std::string::npos);

    args.insert(args.begin() + 1, {"-H", "Host: rebind.example"});
    auto foreign = curl(args);
    EXPECT_EQ(foreign.version, "2");
    EXPECT_EQ(foreign.status, 403);
  }
}

namespace {

// An upstream answer that holds its bytes until `count` requests are in
// flight at once; when they never are, it ends without its "[DONE]".
class BarrierStream final : public http::BodyStream {
 public:
  BarrierStream(std::string sse, std::shared_ptr<std::atomic<int>> arrived, int count)
      : sse_(std::move(sse)), arrived_(std::move(arrived)), count_(count) {}
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (sent_) co_return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (arrived_->load() < count_ && std::chrono::steady_clock::now() < deadline) co_await http::sleep_for(2ms);
    sent_ = true;
    if (arrived_->load() < count_) co_return http::StreamChunk(std::string("data: {\"error\":\"not concurrent\"}\n\n"));
    co_return http::StreamChunk(sse_);
  }

 private:
  std::string sse_;
  std::shared_ptr<std::atomic<int>> arrived_;
  int count_;
  bool sent_ = false;
};

// An upstream answer that sends its first event and then waits until the
// proxy drops the upstream connection.
class HoldStream final : public http::BodyStream {
 public:
  HoldStream(std::string first, std::shared_ptr<std::atomic<bool>> dropped)
      : first_(std::move(first)), dropped_(std::move(dropped)) {}
  ~HoldStream() override { dropped_->store(true); }
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return http::StreamChunk(first_);
    }
    for (;;) co_await http::sleep_for(10ms);
  }

 private:
  std::string first_;
  std::shared_ptr<std::atomic<bool>> dropped_;
  bool sent_ = false;
};

}  // namespace

TEST(Http2Binary, HundredConcurrentStreamsAndAResetCountedAsADisconnect) {
  namespace fs = std::filesystem;
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  if (!have("node")) GTEST_SKIP() << "node is missing";
  constexpr int kStreams = 100;

  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto hold = std::make_shared<std::atomic<bool>>(true);
  upstream.set_answer([=](const http::Request& req) {
    auto sse = test::MockUpstream::default_answer(req).body;
    http::Response res;
    if (req.body.find("hold me") != std::string::npos && hold->load()) {
      res = http::Response::streamed(200, std::make_unique<HoldStream>(sse.substr(0, sse.find("\n\n") + 2), dropped));
    } else {
      arrived->fetch_add(1);
      res = http::Response::streamed(200, std::make_unique<BarrierStream>(sse, arrived, kStreams));
    }
    res.headers.add("content-type", "text/event-stream");
    return res;
  });
  test::Proxy proxy(upstream.url());
  ASSERT_TRUE(proxy.ready()) << proxy.log();

  test::ChildProcess node("/usr/bin/env",
                          {"node", (fs::path(src) / "tests" / "server" / "http2_clients.mjs").string(), proxy.url(),
                           std::to_string(kStreams)},
                          {});
  ASSERT_EQ(node.wait_exit(120s), 0) << node.out() << node.err();
  EXPECT_NE(node.out().find("completed 100 of 100\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("reset with code 8 after the first event: true\n"), std::string::npos) << node.out();

  // The reset dropped the answer: the upstream read is abandoned and the
  // request is counted once, at that moment.
  EXPECT_TRUE(http::testing::eventually([&] { return dropped->load(); }));
  EXPECT_TRUE(http::testing::eventually([&] { return chat_requests(rt, proxy) == kStreams + 1; }))
      << chat_requests(rt, proxy);

  // Nothing of it was cached: the same prompt goes upstream again. A stream
  // that completed over HTTP/2 was cached.
  hold->store(false);
  const std::size_t before = upstream.count();
  auto again = test::send(rt, "POST", proxy.url() + "/v1/chat/completions", chat_body("hold me", true));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(upstream.count(), before + 1);
  EXPECT_FALSE(again.headers.contains("x-zentu-cache"));
  auto cached = test::send(rt, "POST", proxy.url() + "/v1/chat/completions", chat_body("prompt 7", true));
  EXPECT_EQ(cached.headers.get("x-zentu-cache").value_or(""), "HIT");
  EXPECT_EQ(upstream.count(), before + 1);
  EXPECT_EQ(chat_requests(rt, proxy), kStreams + 3);
}
