/*
 * Checks the two halves of the relay passthrough: turning a request path into the one to relay,
 * and choosing which headers cross in each direction. The path test runs a table in which a null
 * expectation means refusal. The header tests build a header set by hand, pass it through the
 * relay function for one direction and inspect the result, so they need no server or connection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/headers.hpp"
#include "proxy/passthrough.hpp"

using namespace zentu;
namespace h = zentu::proxy::passthrough;

TEST(RelayPath, ResolvesDotSegmentsAndRefusesEncodedOnes) {
  struct Case {
    const char* in;
    // Dots are resolved as whole segments: "/v1/a/../../v2/x" drops "a", then "v1", and leaves
    // "/v2/x", while "..foo" is an ordinary name.
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/v1/models", "/v1/models"},
      {"/v1/../x", "/x"},
      {"/v1/a/../../v2/x", "/v2/x"},
      {"/v1/./models", "/v1/models"},
      {"/v1/.", "/v1/"},
      {"/v1/..", "/"},
      {"/../../v1/models", "/v1/models"},
      {"/v1/a/", "/v1/a/"},
      {"/v1//models", "/v1//models"},
      {"/v1/..foo/x", "/v1/..foo/x"},
      {"/", "/"},
      {"/v1/%2e%2e/x", nullptr},
      {"/v1/%2E./x", nullptr},
      {"/v1/a%2fb", nullptr},
      {"/v1/a%2Fb", nullptr},
      {"/v1/a%20b", "/v1/a%20b"},
      {"http://evil.example/v1/models", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = h::normalize_relay_path(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    }
  }
}

TEST(RelayHeaders, ResponseDropsLengthAndHopByHopAndKeepsOneContentType) {
  http::Headers up;
  up.add("Content-Type", "application/json");
  up.add("Set-Cookie", "a=1");
  up.add("content-type", "text/plain");
  up.add("Set-Cookie", "b=2");
  up.add("Content-Length", "12");
  // Each hop-by-hop name gets a value, so one that slipped through would raise the size checked at
  // the end.
  for (const char* hop : {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer", "Upgrade",
                          "Proxy-Authenticate", "Proxy-Authorization"})
    up.add(hop, "x");
  up.add("X-Request-Id", "r1");
  http::Headers out;
  h::copy_response_headers(up, out);
  EXPECT_EQ(out.get_all("content-type"), (std::vector<std::string_view>{"application/json"}));
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(out.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(out.get("x-request-id"), "r1");
  // Fourteen fields go in; the length, the eight hop-by-hop fields and the second content type are
  // the ten that go.
  EXPECT_EQ(out.size(), 4u);  // two cookies, the request id, one content type
}

TEST(RelayHeaders, RequestKeepsClientContentTypeAndOnlyCredentialHeaders) {
  http::Headers in;
  in.add("content-type", "multipart/form-data; boundary=XyZ");
  in.add("authorization", "Bearer k");
  in.add("anthropic-version", "2023-06-01");
  // The escape ends at "v", which is no hex digit, so the value holds one control byte and the
  // field is left out.
  in.add("x-api-key", "bad\x01value");
  in.add("connection", "keep-alive, x-secret");
  in.add("proxy-authorization", "Basic abc");
  in.add("cookie", "c=1");
  auto out = h::relay_request_headers(in);
  EXPECT_EQ(out.get("content-type"), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(out.get("authorization"), "Bearer k");
  EXPECT_EQ(out.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(out.contains("x-api-key"));
  EXPECT_FALSE(out.contains("connection"));
  EXPECT_FALSE(out.contains("proxy-authorization"));
  EXPECT_FALSE(out.contains("cookie"));

  http::Headers bare;
  // With no content type from the client, the relay supplies JSON.
  EXPECT_EQ(h::relay_request_headers(bare).get("content-type"), "application/json");
}
