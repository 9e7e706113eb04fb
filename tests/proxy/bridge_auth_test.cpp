/*
 * Checks both sides of the bridge token: which inbound headers satisfy it, and which headers then
 * go upstream. A table drives `require_bridge_token`, and its errors are turned into responses to
 * check their status. The upstream part runs one set of client headers through
 * `prepare_upstream_headers` without a token, with one in both provider forms, and with unusable
 * keys.
 */
#include <gtest/gtest.h>

#include "proxy/bridge_auth.hpp"
#include "support/headers.hpp"

using namespace zentu;
using proxy::bridge_auth::BridgeAuthError;
using zentu::test::headers;

namespace {

// Lets the tables write an unset value as a null pointer, which stays distinct from a blank
// string.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace

TEST(BridgeAuth, InboundCheck) {
  // An empty `result` means the request is let through. An unset or blank token turns the check
  // off, and blanks around tokens are ignored. A non-empty Bearer value decides alone, so a wrong
  // one fails even beside a correct bridge header. Another scheme or an empty Bearer lets the next
  // headers be tried. Lower-case "bearer" does not count as the scheme, and a value with a control
  // character counts as missing, not as invalid.
  struct Case {
    const char* token;
    http::Headers h;
    std::optional<BridgeAuthError> result;
  } cases[] = {
      {nullptr, headers({}), {}},
      {"   ", headers({}), {}},
      {"tok", headers({{"Authorization", "Bearer tok"}}), {}},
      {" tok ", headers({{"authorization", "Bearer  tok  "}}), {}},
      {"tok", headers({{"authorization", "bearer tok"}}), BridgeAuthError::Missing},
      {"tok", headers({}), BridgeAuthError::Missing},
      {"tok", headers({{"authorization", "Bearer wrong"}, {"x-zentu-bridge-token", "tok"}}), BridgeAuthError::Invalid},
      {"tok", headers({{"authorization", "Basic dXNlcg=="}, {"x-api-key", "tok"}}), {}},
      {"tok", headers({{"x-zentu-bridge-token", "  tok  "}}), {}},
      {"tok", headers({{"x-zentu-bridge-token", ""}, {"x-api-key", "tok"}}), {}},
      {"tok", headers({{"authorization", "Bearer "}, {"x-api-key", "tok"}}), {}},
      {"tok", headers({{"x-api-key", "to"}}), BridgeAuthError::Invalid},
      {"tok", headers({{"x-api-key", "tok\x01"}}), BridgeAuthError::Missing},
  };
  for (auto& c : cases) {
    auto r = proxy::bridge_auth::require_bridge_token(opt(c.token), c.h);
    if (c.result) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.result);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  EXPECT_EQ(proxy::bridge_auth::into_response(BridgeAuthError::Missing).status, 401);
  auto mis = proxy::bridge_auth::into_response(BridgeAuthError::Misconfigured);
  EXPECT_EQ(mis.status, 503);
  // The three escaped bytes are the UTF-8 form of a curly apostrophe.
  EXPECT_NE(mis.body.find("Cursor\xE2\x80\x99s API key field."), std::string::npos);
}

TEST(BridgeAuth, UpstreamHeaders) {
  auto in = headers({{"Authorization", "Bearer client"},
                     {"x-api-key", "k"},
                     {"x-zentu-bridge-token", "b"},
                     {"content-type", "application/json"},
                     {"anthropic-version", "2023-06-01"},
                     {"anthropic-beta", "x"},
                     {"user-agent", "agent"}});
  // No bridge token: the client's headers go as they are.
  auto passthrough = proxy::bridge_auth::prepare_upstream_headers(std::nullopt, opt("key"), in, false);
  ASSERT_TRUE(passthrough.has_value());
  EXPECT_EQ(passthrough->size(), in.size());
  EXPECT_EQ(passthrough->get("authorization"), "Bearer client");

  // The blanks around the key are trimmed. The client's own credentials and user-agent must not
  // reach the upstream.
  auto openai = proxy::bridge_auth::prepare_upstream_headers(opt("tok"), opt(" key "), in, false);
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->get("authorization"), "Bearer key");
  EXPECT_EQ(openai->get("content-type"), "application/json");
  EXPECT_FALSE(openai->contains("x-api-key"));
  EXPECT_FALSE(openai->contains("x-zentu-bridge-token"));
  EXPECT_FALSE(openai->contains("user-agent"));

  auto anthropic = proxy::bridge_auth::prepare_upstream_headers(opt("tok"), opt("key"), in, true);
  ASSERT_TRUE(anthropic.has_value());
  // The four are content-type, the replaced x-api-key and the two anthropic headers.
  EXPECT_EQ(anthropic->size(), 4u);
  EXPECT_EQ(anthropic->get("x-api-key"), "key");
  EXPECT_EQ(anthropic->get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(anthropic->get("anthropic-beta"), "x");
  EXPECT_FALSE(anthropic->contains("authorization"));

  // Unset, blank, and a newline that no header value may hold. The cast gives the list one element
  // type, which a bare nullptr would prevent.
  for (const char* bad : {static_cast<const char*>(nullptr), "  ", "ke\ny"}) {
    auto r = proxy::bridge_auth::prepare_upstream_headers(opt("tok"), opt(bad), in, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), BridgeAuthError::Misconfigured);
  }
}
