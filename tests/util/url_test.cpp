/*
 * Checks which texts parse as absolute URLs and how scheme, host, port and the remainder are split
 * and normalised.
 */
#include <gtest/gtest.h>

#include "util/url.hpp"

using zentu::util::url::parse_absolute;

TEST(Url, AcceptsAndRefusesLikeABrowser) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:9100/", true},
      {"https://api.example.com/v1", true},
      {"http://[::1]:8080", true},
      {"HTTP://Example.COM", true},
      {"http:example.com", true},        // special schemes skip missing slashes
      {"http://example.com/a b", true},  // path spaces are encoded, not refused
      {"  http://example.com  ", true},
      {"localhost:9100", true},  // a scheme "localhost" with an opaque path
      {"mailto:a@b", true},
      {"localhost", false},
      {"127.0.0.1:9100", false},
      {"", false},
      {"http://", false},
      {"http://exa mple.com", false},
      {"http://example.com:65536", false},
      {"http://example.com:80a", false},
      {"http://256.0.0.1", false},
      {"http://1.2.3.4.5", false},
      {"http://[::1", false},
      {"http://user@", false},
      {"1http://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute(c.text).has_value(), c.ok) << c.text;
}

TEST(Url, ParsesHostAndPort) {
  auto u = parse_absolute("HTTPS://User:pw@API.Example.com:8443/x?y#z");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, 8443);
  // Path, query and fragment stay together in one string.
  EXPECT_EQ(u->rest, "/x?y#z");

  // The last part of a short IPv4 host fills the remaining bytes: 0x7f is 127 and 1 becomes 0.0.1.
  auto v = parse_absolute("http://0x7f.1/");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->host, "127.0.0.1");
  // With no port in the text, http gives 80.
  EXPECT_EQ(zentu::util::url::port_or_default(*v), 80);
}
