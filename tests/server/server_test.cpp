/*
 * Checks listen-address handling by direct calls, the built program by running it as a child
 * process, and trace export against a collector served inside the test. The child-process tests
 * depend on ZENTU_BINARY and give the child a temporary HOME, so its control token and cache
 * database land there. Ports are left to the system, and the real addresses are then read from the
 * child's log or from the bound server. The get helper wraps the asynchronous client in a blocking
 * call, which lets a test body stay sequential while it queries both listeners.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "server/server.hpp"
#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/genai.hpp"
#include "telemetry/log.hpp"
#include "telemetry/otel.hpp"

using namespace zentu;
using namespace std::chrono_literals;

TEST(ListenAddr, ParseAndGuards) {
  struct Case {
    const char* text;
    const char* parsed;
  } cases[] = {{"127.0.0.1:8080", "127.0.0.1:8080"}, {"[::1]:8080", "[::1]:8080"},       {":9000", "0.0.0.0:9000"},
               {":+9000", "0.0.0.0:9000"},           {"localhost:9000", "0.0.0.0:8080"}, {"", "0.0.0.0:8080"},
               {"127.0.0.1:65536", "0.0.0.0:8080"},  {"[::]:8080", "[::]:8080"},         {"1.2.3.4", "0.0.0.0:8080"}};
  for (const auto& c : cases) EXPECT_EQ(server::parse_listen_addr(c.text).to_string(), c.parsed) << c.text;

  test::EnvGuard env;
  struct Guard {
    const char* text;
    const char* allow;
    const char* bound;
  } guards[] = {{"0.0.0.0:8080", nullptr, "127.0.0.1:8080"}, {":9000", nullptr, "127.0.0.1:9000"},
                {":9000", " YES ", "0.0.0.0:9000"},          {":9000", "no", "127.0.0.1:9000"},
                {"[::1]:8080", nullptr, "[::1]:8080"},       {"127.1.2.3:8080", nullptr, "127.1.2.3:8080"},
                {"[::]:8080", nullptr, "127.0.0.1:8080"}};
  for (const auto& g : guards) {
    // A null entry must clear the variable, or the "no" or " YES " of an earlier row would still
    // apply.
    if (g.allow) env.set("ZENTU_ALLOW_REMOTE_LISTEN", g.allow);
    else env.unset("ZENTU_ALLOW_REMOTE_LISTEN");
    EXPECT_EQ(server::resolve_proxy_addr(g.text).to_string(), g.bound) << g.text;
  }
}

namespace {

// GET on a running server, returning status and body.
std::pair<int, std::string> get(const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // The runtime lives for this one request. The coroutine writes to out by reference, which works
  // because block_on returns only after it has finished.
  http::Runtime rt(2);
  std::pair<int, std::string> out{0, ""};
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = http::Client::create(ex);
    http::ClientRequest req;
    req.url = url;
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    req.header_timeout = 5s;
    auto res = co_await client->send(std::move(req));
    // A failed request leaves status 0, which no expected status equals, so the caller's check
    // fails instead of a null result being read.
    if (!res) co_return;
    out.first = res->status;
    if (res->body) {
      auto body = co_await http::read_to_end(*res->body);
      if (body) out.second = *body;
    }
  }());
  return out;
}

}  // namespace

TEST(Binary, ServesBothListenersAndStopsOnSigterm) {
  const char* bin = std::getenv("ZENTU_BINARY");
  ASSERT_NE(bin, nullptr);
  namespace fs = std::filesystem;
  test::TempDir home_dir("zentu-server-home");
  const fs::path& home = home_dir.path();
  test::ChildProcess proc(bin, {},
                          {{"HOME", home.string()},
                           {"ZENTU_LISTEN_ADDR", "0.0.0.0:0"},
                           {"ZENTU_METRICS_ADDR", "127.0.0.1:0"},
                           {"ZENTU_CACHE_DB", (home / "cache.db").string()},
                           {"ZENTU_STATE_DIR", std::nullopt},
                           {"ZENTU_ALLOW_REMOTE_LISTEN", std::nullopt},
                           {"ZENTU_ALLOW_REMOTE_CONTROL", std::nullopt},
                           {"ZENTU_LOG", std::nullopt}});
  ASSERT_TRUE(proc.started());
  // This line carries both bound addresses, so nothing below can run before it has appeared.
  ASSERT_TRUE(proc.wait_for_output("pellacore proxy listening", 10s)) << proc.out() << proc.err();
  EXPECT_NE(proc.out().find("WARN zentu_proxy::server: proxy refused a non-loopback bind; coerced to loopback."),
            std::string::npos);
  EXPECT_EQ(test::log_field(proc.out(), "refused a non-loopback bind", "requested"), "0.0.0.0:0");
  auto addr = test::log_field(proc.out(), "pellacore proxy listening", "addr");
  auto metrics = test::log_field(proc.out(), "pellacore proxy listening", "metrics_addr");
  ASSERT_TRUE(addr && metrics);
  EXPECT_TRUE(addr->starts_with("127.0.0.1:"));
  EXPECT_NE(*addr, "127.0.0.1:0");  // the port the system chose

  auto health = get("http://" + *addr + "/healthz");
  EXPECT_EQ(health.first, 200);
  EXPECT_EQ(health.second, R"({"status":"ok","service":"zentu-proxy"})");
  EXPECT_EQ(health.second.size(), 39u);

  // The same path gives 404 with the real host and 403 with a foreign one, so the host check comes
  // before the route lookup.
  auto unknown = get("http://" + *metrics + "/api/unknown");
  EXPECT_EQ(unknown.first, 404);
  EXPECT_EQ(unknown.second, "");
  auto foreign = get("http://" + *metrics + "/api/unknown", {{"host", "evil.example:9090"}});
  EXPECT_EQ(foreign.first, 403);

  struct stat st;
  ASSERT_EQ(::stat((home / ".zentu" / "control.token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream token_file(home / ".zentu" / "control.token");
  std::string token((std::istreambuf_iterator<char>(token_file)), {});
  EXPECT_EQ(token.size(), 64u);

  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait_exit(10s), 0) << proc.err();
  // Counted after the exit, when the child can log no more. Searching from p + 1 keeps a match
  // from being found twice.
  std::size_t count = 0;
  for (auto p = proc.out().find("shutdown signal received"); p != std::string::npos;
       p = proc.out().find("shutdown signal received", p + 1))
    ++count;
  EXPECT_EQ(count, 2u);
}

TEST(Binary, ControlBindFailureEndsStartup) {
  const char* bin = std::getenv("ZENTU_BINARY");
  ASSERT_NE(bin, nullptr);
  namespace fs = std::filesystem;
  test::TempDir home_dir("zentu-server-home2");
  const fs::path& home = home_dir.path();
  // Both listeners on one fixed port: the second bind fails.
  http::Runtime rt(1);
  // The probe is bound but never served. It has to stay in scope until the child exits, since it
  // is what keeps the port occupied; the proxy listener asks for port 0 and so does not compete
  // for it.
  auto probe = http::Server::bind(rt.executor(), {"127.0.0.1", 0}, http::Router{});
  ASSERT_TRUE(probe.has_value());
  std::string taken = (*probe)->local_address().to_string();
  test::ChildProcess proc(bin, {},
                          {{"HOME", home.string()},
                           {"ZENTU_LISTEN_ADDR", "127.0.0.1:0"},
                           {"ZENTU_METRICS_ADDR", taken},
                           {"ZENTU_CACHE_DB", (home / "cache.db").string()}});
  // A bound for a hang, not a speed check: a sanitizer build on a busy
  // machine starts slowly.
  EXPECT_EQ(proc.wait_exit(60s), 1);
  EXPECT_TRUE(proc.err().starts_with("Error: ")) << proc.err();
}

TEST(Otel, SpansReachTheCollector) {
  http::Runtime rt(2);
  std::vector<std::string> bodies;
  std::mutex mu;
  http::Router collector;
  collector.route("POST", "/v1/traces", [&](http::Request req) -> http::Task<http::Response> {
    // Handlers may run on either runtime thread. The lock is never held across a co_await, so the
    // thread that takes it also releases it.
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    co_return http::Response::empty(200);
  });
  auto srv = http::Server::bind(rt.executor(), {"127.0.0.1", 0}, std::move(collector));
  ASSERT_TRUE(srv.has_value());
  auto server = *srv;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The server is passed as an argument, not captured: parameters are kept in the coroutine
    // frame, while captures would die with the temporary lambda as soon as this statement ends.
    http::spawn_detached(ex, [](std::shared_ptr<http::Server> s) -> boost::asio::awaitable<void> {
      (void)co_await s->serve();
    }(server));
    auto provider = telemetry::otel::TracerProvider::create(ex, "http://" + server->local_address().to_string(),
                                                            {.max_batch = 512, .max_queue = 2048, .delay = 50ms});
    EXPECT_TRUE(provider.has_value());
    if (!provider) co_return;
    // The record calls take no provider, so the global one must be set before them.
    telemetry::otel::set_global_provider(*provider);
    telemetry::genai::record_llm_span("conv", "openai", "gpt-4o", 0, 0, 12);
    telemetry::genai::record_tool_span("conv", "fs", "read_file", "allow", "");
    telemetry::genai::record_tool_span("conv", "fs", "rm", "deny", "rule-1");
    // Shutdown is awaited while the collector still runs, so that spans still queued can be
    // delivered before the server stops.
    auto shut = co_await (*provider)->shutdown();
    EXPECT_TRUE(shut.has_value());
    telemetry::otel::set_global_provider(nullptr);
    server->stop();
  }());
  // The three spans may arrive in one request or several, depending on the 50 ms delay, so they
  // are gathered from all bodies in arrival order.
  std::vector<json::Value> spans;
  for (const auto& b : bodies) {
    auto v = json::Value::parse(b);
    const auto& rs = v["resourceSpans"][0];
    EXPECT_EQ(rs["resource"]["attributes"].size(), 2u);
    for (const auto& s : rs["scopeSpans"][0]["spans"]) spans.push_back(s);
  }
  ASSERT_EQ(spans.size(), 3u);
  auto keys = [](const json::Value& span) {
    std::vector<std::string> out;
    for (const auto& a : span["attributes"]) out.push_back(a["key"].get<std::string>());
    return out;
  };
  EXPECT_EQ(spans[0]["name"], "gen_ai.chat");
  // The two zero counts passed above produce no attributes; only the latency of 12 appears, as the
  // last key.
  EXPECT_EQ(keys(spans[0]), (std::vector<std::string>{"gen_ai.operation.name", "gen_ai.conversation.id",
                                                      "gen_ai.system", "gen_ai.request.model", "zentu.latency_ms"}));
  EXPECT_EQ(spans[1]["name"], "mcp.tools.call");
  EXPECT_EQ(keys(spans[1]).size(), 5u);
  // One key more than the allowed call: an empty rule id is left out, and "rule-1" is appended at
  // the end.
  EXPECT_EQ(keys(spans[2]).size(), 6u);
  EXPECT_EQ(keys(spans[2]).back(), "mcp.tool.rule_id");
}

TEST(Otel, BadEndpointIsAnError) {
  http::Runtime rt(1);
  // The last entry has a valid host and port but no scheme, which is enough to be refused.
  for (const char* bad : {"not a url", "ftp://x", "127.0.0.1:4318"})
    EXPECT_FALSE(telemetry::otel::TracerProvider::create(rt.executor(), bad).has_value()) << bad;
  auto ok = telemetry::otel::TracerProvider::create(rt.executor(), "http://127.0.0.1:4318");
  ASSERT_TRUE(ok.has_value());
  // A URL without a path gets /v1/traces appended, while one with its own path is kept unchanged.
  EXPECT_EQ((*ok)->url(), "http://127.0.0.1:4318/v1/traces");
  auto kept = telemetry::otel::TracerProvider::create(rt.executor(), "http://127.0.0.1:4318/custom/path");
  EXPECT_EQ((*kept)->url(), "http://127.0.0.1:4318/custom/path");
}
