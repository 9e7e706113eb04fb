// The openai and Anthropic SDKs (npm) as real clients of the proxy.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "json/json.hpp"
#include "support/proxy_fixture.hpp"

using namespace zentu;

// Runs clients.mjs under node against the proxy and judges the SDKs by the lines the script
// prints, its exit code and the requests that reach the mock upstream. ZENTU_SOURCE_DIR must be
// set, because the script and the node packages are found from it. Without node or the packages a
// test is skipped instead of failing. The script runs to its end before the upstream's requests
// are examined.
TEST(SdkClients, ReadAnswersAndTheirToolsReachTheUpstream) {
  namespace fs = std::filesystem;
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path modules = fs::path(src) / "third_party" / "node" / "node_modules";
  if (!fs::exists(modules / "openai") || !fs::exists(modules / "@anthropic-ai" / "sdk") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node or the SDK packages are missing: run scripts/install-deps.sh";

  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};
  test::Proxy proxy(upstream.url());
  ASSERT_TRUE(proxy.ready()) << proxy.log();

  test::ChildProcess node("/usr/bin/env",
                          {"node", (fs::path(src) / "tests" / "handlers" / "clients.mjs").string(), proxy.url()},
                          {{"ZENTU_NODE_MODULES", modules.string()}});
  int code = node.wait_exit(std::chrono::seconds(60));
  ASSERT_EQ(code, 0) << node.out() << node.err();
  EXPECT_NE(node.out().find("openai whole: hello there\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("openai stream: hello there\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("anthropic whole: hello there\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("anthropic stream: hello there\n"), std::string::npos) << node.out();

  auto requests = upstream.requests();
  // Two SDKs each ask once for a whole answer and once for a stream, which makes four. A retry by
  // either SDK would raise the number and fail here.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    auto v = json::Value::parse(r.body);
    ASSERT_TRUE(v.contains("tools")) << r.body;
    // The two wire forms place the tool name differently: directly on the tool for /v1/messages,
    // and inside its function object for chat completions.
    bool anthropic = r.target == "/v1/messages";
    EXPECT_EQ(anthropic ? v["tools"][0]["name"] : v["tools"][0]["function"]["name"], "read_file") << r.body;
  }
}

// The extra "oversize" argument makes the script send the large bodies instead of its usual
// questions. Only the openai package is needed, so the skip condition does not ask for the
// Anthropic one.
TEST(SdkClients, OversizedBodiesGetAReadableRefusalAndNoRetry) {
  namespace fs = std::filesystem;
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path modules = fs::path(src) / "third_party" / "node" / "node_modules";
  if (!fs::exists(modules / "openai") || std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node or the SDK packages are missing: run scripts/install-deps.sh";

  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};
  test::Proxy proxy(upstream.url());
  ASSERT_TRUE(proxy.ready()) << proxy.log();

  test::ChildProcess node("/usr/bin/env",
                          {"node", (fs::path(src) / "tests" / "handlers" / "clients.mjs").string(), proxy.url(),
                           "oversize"},
                          {{"ZENTU_NODE_MODULES", modules.string()}});
  int code = node.wait_exit(std::chrono::seconds(120));
  ASSERT_EQ(code, 0) << node.out() << node.err();
  // The SDK's own error for the status, not "Connection error.", and one
  // upload each: neither status is one it retries.
  EXPECT_NE(node.out().find("model route: APIError 413 after 1 attempt(s)\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("relay: BadRequestError 400 after 1 attempt(s)\n"), std::string::npos) << node.out();
  // Both bodies were turned away by the proxy itself, before anything was forwarded.
  EXPECT_TRUE(upstream.requests().empty());
}
