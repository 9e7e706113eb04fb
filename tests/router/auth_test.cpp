/*
 * Checks who may use the router and under which identity: the bridge token on incoming requests,
 * the credentials sent upstream, the tenant and session a request belongs to, and the token that
 * guards the control API. Most tests are tables of headers with the expected verdict, run through
 * one function. The checks return a result or a ready response instead of throwing, so the tests
 * look at that value. Only the token file test touches the disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "router/bridge_auth.hpp"
#include "router/control_auth.hpp"
#include "router/problem.hpp"
#include "router/scope.hpp"
#include "support/temp_dir.hpp"

using namespace zentu;
using router::bridge_auth::BridgeAuthError;

namespace {

// Fields are added, not set, so repeated names and their order are kept.
http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> l) {
  http::Headers h;
  for (auto [k, v] : l) h.add(k, v);
  return h;
}

// Lets a table use nullptr for "not configured", which differs from an empty string. A std::string
// must not be built from a null pointer.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace

TEST(Problem, BodiesKeepTheirMemberOrder) {
  auto r = router::handlers::problem_response(503, "Recorder Disabled", "flight recorder is disabled");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.get_all("content-type").size(), 1u);
  EXPECT_EQ(r.headers.get("content-type"), "application/problem+json");
  // The whole body is compared as text, since a JSON comparison would not notice a changed member
  // order.
  EXPECT_EQ(r.body, std::string("{\"type\":\"") + std::string(router::handlers::kProblemTypeUri) +
                        "\",\"title\":\"Recorder Disabled\",\"status\":503,\"detail\":\"flight recorder is disabled\"}");

  auto b = router::bridge_auth::problem_json(401, "Unauthorized", "Invalid bridge token.");
  // This builder writes its members in alphabetical order, unlike the one above, so the two bodies
  // are not interchangeable byte for byte.
  EXPECT_EQ(b.body, R"({"detail":"Invalid bridge token.","status":401,"title":"Unauthorized","type":"about:blank"})");

  auto e = router::handlers::problem_response(400, "Invalid Request", "a \"q\" \\ \n é");
  // Inside the raw string these are the escapes as sent: quote and backslash get a backslash, the
  // line break becomes \n, and é stays plain UTF-8.
  EXPECT_NE(e.body.find(R"("detail":"a \"q\" \\ \n é")"), std::string::npos) << e.body;
}

TEST(BridgeAuth, InboundCheck) {
  struct Case {
    // The configured token. Null or blank turns the check off; otherwise it is trimmed before
    // comparing, as the client's value is.
    const char* token;
    http::Headers h;
    // Empty means accepted. A wrong Bearer value is final, even with the right token in another
    // header. A Basic or blank Authorization does not count as a token, so the next header is
    // tried. The scheme is case-sensitive: "bearer tok" alone gives Missing, not Invalid. A value
    // with a control byte also counts as missing.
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
    auto r = router::bridge_auth::require_bridge_token(opt(c.token), c.h);
    if (c.result) {
      // Has to stop the test here, because error() may only be read when the check failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.result);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  EXPECT_EQ(router::bridge_auth::into_response(BridgeAuthError::Missing).status, 401);
  auto mis = router::bridge_auth::into_response(BridgeAuthError::Misconfigured);
  // A missing upstream key is the server's problem, not the client's, hence 503 and not 401.
  EXPECT_EQ(mis.status, 503);
  EXPECT_NE(mis.body.find("Cursor\xE2\x80\x99s API key field."), std::string::npos);
}

TEST(BridgeAuth, UpstreamHeaders) {
  auto in = headers({{"Authorization", "Bearer client"}, {"x-api-key", "k"}, {"x-zentu-bridge-token", "b"},
                     {"content-type", "application/json"}, {"anthropic-version", "2023-06-01"},
                     {"anthropic-beta", "x"}, {"user-agent", "agent"}});
  // No bridge token: the client's headers go as they are.
  auto passthrough = router::bridge_auth::prepare_upstream_headers(std::nullopt, opt("key"), in, false);
  ASSERT_TRUE(passthrough.has_value());
  EXPECT_EQ(passthrough->size(), in.size());
  EXPECT_EQ(passthrough->get("authorization"), "Bearer client");

  // The configured key is trimmed and takes the place of the client's own Authorization. The
  // client's other credentials and its user agent must not go upstream.
  auto openai = router::bridge_auth::prepare_upstream_headers(opt("tok"), opt(" key "), in, false);
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->get("authorization"), "Bearer key");
  EXPECT_EQ(openai->get("content-type"), "application/json");
  EXPECT_FALSE(openai->contains("x-api-key"));
  EXPECT_FALSE(openai->contains("x-zentu-bridge-token"));
  EXPECT_FALSE(openai->contains("user-agent"));

  auto anthropic = router::bridge_auth::prepare_upstream_headers(opt("tok"), opt("key"), in, true);
  ASSERT_TRUE(anthropic.has_value());
  // Of the seven headers only four go on. The key moves to x-api-key here, and no Authorization is
  // sent.
  EXPECT_EQ(anthropic->size(), 4u);
  EXPECT_EQ(anthropic->get("x-api-key"), "key");
  EXPECT_EQ(anthropic->get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(anthropic->get("anthropic-beta"), "x");
  EXPECT_FALSE(anthropic->contains("authorization"));

  // Absent, blank and containing a line break: none can be sent as a key. The cast gives the list
  // a single element type; a bare nullptr would not compile here.
  for (const char* bad : {static_cast<const char*>(nullptr), "  ", "ke\ny"}) {
    auto r = router::bridge_auth::prepare_upstream_headers(opt("tok"), opt(bad), in, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), BridgeAuthError::Misconfigured);
  }
}

TEST(Scope, ResolutionTable) {
  // Only IPv4 loopback is trusted, so the peer address decides whether the tenant header can
  // count.
  auto nets = router::scope::parse_trusted_cidrs("127.0.0.0/8");
  ASSERT_TRUE(nets.has_value());
  const std::string fp = router::scope::credential_fingerprint("sk-1");
  struct Case {
    bool gateway;
    const char* peer;
    http::Headers h;
    // Without a tenant header, a client credential gives "cred:" and its fingerprint for both
    // parts. With a trusted tenant but no session header, the session is the bare fingerprint. A
    // blank tenant makes the session header void too, and a bridge token is no credential here.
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
    router::scope::ScopeResolver r{*nets, c.gateway};
    auto s = r.from_request(c.h, c.peer);
    EXPECT_EQ(s.tenant, c.tenant) << c.peer;
    EXPECT_EQ(s.session, c.session) << c.peer;
  }
  EXPECT_EQ(fp.size(), 16u);
  // Tenant first, then session, joined by a colon.
  EXPECT_EQ(router::scope::RequestScope({"acme", "s1"}).text(), "acme:s1");
}

TEST(Scope, TrustedCidrs) {
  // Spaces around an item are trimmed and empty items are skipped, so the trailing commas add
  // nothing.
  auto two = router::scope::parse_trusted_cidrs("10.0.0.0/8, 192.168.1.0/24 ,,");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[0].contains("10.200.0.1"));
  EXPECT_FALSE((*two)[0].contains("11.0.0.1"));
  EXPECT_TRUE((*two)[1].contains("192.168.1.77"));
  auto v6 = router::scope::parse_trusted_cidrs("::1/128,fd00::/8");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE((*v6)[0].contains("::1"));
  // Only the first byte, fd, has to match.
  EXPECT_TRUE((*v6)[1].contains("fd12::5"));
  // An address of the other family is simply not contained; it is no error.
  EXPECT_FALSE((*v6)[1].contains("10.0.0.1"));
  // A bare address is refused rather than read as a single host; that has to be written with /32.
  auto bad = router::scope::parse_trusted_cidrs("10.0.0.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid CIDR 10.0.0.1: invalid IP address syntax");
  EXPECT_FALSE(router::scope::parse_trusted_cidrs("10.0.0.0/33").has_value());
  // One bad item fails the whole list, so a typing error cannot quietly shorten it.
  EXPECT_FALSE(router::scope::parse_trusted_cidrs("10.0.0.0/8,bogus").has_value());
  // Empty text is valid and trusts nobody.
  EXPECT_TRUE(router::scope::parse_trusted_cidrs("")->empty());
}

TEST(ControlAuth, Guard) {
  const std::string tok = "secret-token";
  struct Case {
    http::Headers h;
    int status;  // 0: allowed
    // Null means that only the status and the content type are checked.
    const char* body;
  } cases[] = {
      {headers({{"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "http://localhost:5173"}, {"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "https://127.0.0.1"}, {"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "http://[::1]:9090"}, {"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "http://LOCALHOST"}, {"x-zentu-control-token", "secret-token"}}), 403,
       "control API rejects cross-origin requests"},
      {headers({{"origin", "http://localhostx:8080"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", "http://192.168.1.5"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", "file://"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", "null"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", ""}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"x-zentu-control-token", "wrong"}, {"authorization", "Bearer secret-token"}}), 401,
       "invalid control token"},
      {headers({{"x-zentu-control-token", "   "}, {"authorization", "Bearer secret-token"}}), 0, ""},
      {headers({{"authorization", "Basic abc"}}), 401,
       "control token required (x-zentu-control-token header); see <state_dir>/control.token"},
      {headers({}), 401, nullptr},
  };
  for (auto& c : cases) {
    auto r = router::control_auth::require_control_token(tok, c.h);
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST(ControlAuth, TokenFile) {
  namespace fs = std::filesystem;
  zentu::test::TempDir root("zentu-token-test");
  const fs::path dir = root.path() / "nested";
  // The directory does not exist yet, so this call has to create it as well as the token.
  auto t1 = router::control_auth::load_or_create_control_token(dir.string());
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->size(), 64u);
  // Finds the first character that is not a lower-case hex digit; npos means there is none.
  EXPECT_EQ(t1->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir / "control.token").c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write the token.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A second call must read the stored token, or each restart would lock out clients that hold the
  // old one.
  EXPECT_EQ(*router::control_auth::load_or_create_control_token(dir.string()), *t1);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. White space at the end is not part of the token.
  std::ofstream(dir / "control.token") << "abc\n   ";
  EXPECT_EQ(*router::control_auth::load_or_create_control_token(dir.string()), "abc");

  // An empty file must not lead to an empty token; a new one is generated instead.
  std::ofstream(dir / "control.token", std::ios::trunc) << "";
  auto t3 = router::control_auth::load_or_create_control_token(dir.string());
  ASSERT_TRUE(t3.has_value());
  EXPECT_EQ(t3->size(), 64u);
  EXPECT_NE(*t3, *t1);

  // A state directory that cannot be created is an error, not a crash.
  std::ofstream(dir.parent_path() / "file") << "x";
  // The parent of "sub" is a regular file, so creating the directory fails whatever rights the
  // test runs with.
  auto bad = router::control_auth::load_or_create_control_token((dir.parent_path() / "file" / "sub").string());
  EXPECT_FALSE(bad.has_value());
}
