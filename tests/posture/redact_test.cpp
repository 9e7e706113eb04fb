// What posture output shows of URLs and arguments that carry credentials.

#include <gtest/gtest.h>

#include "posture/redact.hpp"

namespace zentu::posture::redact {
namespace {

TEST(RedactUrl, UserInfoQueryAndFragmentAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://alice:hunter2@mcp.example.com/sse?key=abc&x=1#top", "http://***@mcp.example.com/sse?***#***"},
      {"https://token@host:8443", "https://***@host:8443"},
      {"https://host/p@th?q=a@b", "https://host/p@th?***"},  // an @ after the host is not user information
      {"https://host/path", "https://host/path"},
      {"https://host/?", "https://host/?"},
      {"https://host#", "https://host#"},
      {"https://host#frag?notquery", "https://host#***"},
      {"http://@host/", "http://@host/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.in), c.out) << c.in;
}

TEST(RedactArgs, SecretsCredentialValuesAndFlagValues) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      // A detector firing anywhere in the argument masks it whole.
      {{"-c", "aws s3 ls --profile x AKIAIOSFODNN7EXAMPLE"}, {"-c", "***"}},
      {{"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}, {"***"}},
      // NAME=VALUE with a credential name keeps the name.
      {{"API_TOKEN=abc", "db_password=pw", "--api-key=xyz", "MODE=fast"},
       {"API_TOKEN=***", "db_password=***", "--api-key=***", "MODE=fast"}},
      // The value after a credential flag.
      {{"--token", "abc", "--port", "80", "-secret", "s", "--api-key"},
       {"--token", "***", "--port", "80", "-secret", "***", "--api-key"}},
      // Plain arguments, and a credential word that is not a flag.
      {{"-y", "@scope/pkg@1.2.3", "/", "keyring", "next"}, {"-y", "@scope/pkg@1.2.3", "/", "keyring", "next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(args(c.in), c.out) << c.in.front();
}

TEST(RedactArgs, CredentialNamesAreAsciiUpperCased) {
  for (const char* n : {"key", "MyToken", "client_secret", "PassWord", "x-KEY-y"})
    EXPECT_TRUE(is_credential_name(n)) << n;
  for (const char* n : {"", "pass", "tok", "KE_Y", "ſecret"}) EXPECT_FALSE(is_credential_name(n)) << n;
}

}  // namespace
}  // namespace zentu::posture::redact
