// Gateway headers name the scope only for a peer in the trusted networks,
// and a peer is matched in its own address family: an IPv4 client of an IPv6
// listener arrives as ::ffff:a.b.c.d, which an IPv4 network does not hold.
// Driven through the real binary; the scope shows as the flight event's
// session.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/proxy_fixture.hpp"

using namespace zentu;

TEST(PeerScope, TrustedNetworksMatchThePeerInItsOwnFamily) {
  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};
  struct Case {
    const char* listen;
    const char* trusted;
    const char* session;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1/32", "acme:s1"},
      {"127.0.0.1:0", "::ffff:127.0.0.1/128", "default:default"},
      // The IPv6 listener on the mapped loopback address: IPv4 clients reach
      // it and arrive as IPv6 peers.
      {"[::ffff:127.0.0.1]:0", "127.0.0.1/32", "default:default"},
      {"[::ffff:127.0.0.1]:0", "127.0.0.0/8, 10.0.0.0/8", "default:default"},
      {"[::ffff:127.0.0.1]:0", "::ffff:127.0.0.1/128", "acme:s1"},
      {"[::ffff:127.0.0.1]:0", "::ffff:0:0/96", "acme:s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " trusting " + c.trusted);
    test::Proxy proxy(upstream.url(), {{"ZENTU_LISTEN_ADDR", c.listen},
                                       {"ZENTU_ALLOW_REMOTE_LISTEN", "true"},
                                       {"ZENTU_TRUST_UPSTREAM_GATEWAY", "true"},
                                       {"ZENTU_TRUSTED_PROXY_CIDRS", c.trusted}});
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    // Always as an IPv4 client.
    const std::string url = proxy.url();
    const std::string port = url.substr(url.rfind(':') + 1);
    auto answer = test::send(rt, "POST", "http://127.0.0.1:" + port + "/v1/chat/completions",
                             R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hello"}]})",
                             {{"content-type", "application/json"}, {"x-tenant-id", "acme"}, {"x-session-id", "s1"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto view = json::parse(test::send(rt, "GET", proxy.control_url() + "/api/flight-recorder", "").body);
    ASSERT_TRUE(view);
    const auto& events = (*view)["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["plane"], "llm");
    EXPECT_EQ(events[0]["session"], c.session);
  }
}
