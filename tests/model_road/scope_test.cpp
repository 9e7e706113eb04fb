#include <gtest/gtest.h>

#include "model_road/scope.hpp"
#include "support/headers.hpp"

using namespace zentu;
using zentu::test::headers;

TEST(Scope, ResolutionTable) {
  auto nets = model_road::scope::parse_trusted_cidrs("127.0.0.0/8");
  ASSERT_TRUE(nets.has_value());
  const std::string fp = model_road::scope::credential_fingerprint("sk-1");
  struct Case {
    bool gateway;
    const char* peer;
    http::Headers h;
    std::string tenant, session;
  } cases[] = {
      {false, "127.0.0.1", headers({{"x-tenant-id", "acme"}, {"x-session-id", "s1"}}), "default", "default"},
      {true, "127.0.0.1", headers({{"x-tenant-id", " acme "}, {"x-session-id", "s1"}}), "acme", "s1"},
      {true, "127.0.0.1", headers({{"x-tenant-id", "acme"}}), "acme", "default"},
      {true, "127.0.0.1", headers({{"x-tenant-id", "acme"}, {"authorization", "Bearer sk-1"}}), "acme", fp},
      {true, "127.0.0.1", headers({{"x-tenant-id", "  "}, {"x-session-id", "s1"}}), "default", "default"},
      {true, "10.1.2.3", headers({{"x-tenant-id", "acme"}}), "default", "default"},
      {true, "::ffff:127.0.0.1", headers({{"x-tenant-id", "acme"}}), "default", "default"},
      {false, "127.0.0.1", headers({{"x-zentu-bridge-token", "sk-1"}}), "default", "default"},
      {false, "127.0.0.1", headers({{"authorization", "Bearer sk-1"}}), "cred:" + fp, "cred:" + fp},
      {false, "127.0.0.1", headers({{"x-api-key", " sk-1 "}}), "cred:" + fp, "cred:" + fp},
  };
  for (auto& c : cases) {
    model_road::scope::ScopeResolver r{*nets, c.gateway};
    auto s = r.from_request(c.h, c.peer);
    EXPECT_EQ(s.tenant, c.tenant) << c.peer;
    EXPECT_EQ(s.session, c.session) << c.peer;
  }
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(model_road::scope::RequestScope({"acme", "s1"}).text(), "acme:s1");
}

TEST(Scope, TrustedCidrs) {
  auto two = model_road::scope::parse_trusted_cidrs("10.0.0.0/8, 192.168.1.0/24 ,,");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[0].contains("10.200.0.1"));
  EXPECT_FALSE((*two)[0].contains("11.0.0.1"));
  EXPECT_TRUE((*two)[1].contains("192.168.1.77"));
  auto v6 = model_road::scope::parse_trusted_cidrs("::1/128,fd00::/8");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE((*v6)[0].contains("::1"));
  EXPECT_TRUE((*v6)[1].contains("fd12::5"));
  EXPECT_FALSE((*v6)[1].contains("10.0.0.1"));
  auto bad = model_road::scope::parse_trusted_cidrs("10.0.0.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid CIDR 10.0.0.1: invalid IP address syntax");
  EXPECT_FALSE(model_road::scope::parse_trusted_cidrs("10.0.0.0/33").has_value());
  EXPECT_FALSE(model_road::scope::parse_trusted_cidrs("10.0.0.0/8,bogus").has_value());
  EXPECT_TRUE(model_road::scope::parse_trusted_cidrs("")->empty());
}
