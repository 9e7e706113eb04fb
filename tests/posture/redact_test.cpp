// What posture output shows of URLs, arguments and command strings that
// carry credentials.

#include <gtest/gtest.h>

#include "posture/redact.hpp"

namespace zentu::posture::redact {
namespace {

const std::string kGithub = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

TEST(RedactUrl, ReadAsAUrlParserReadsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://alice:hunter2@mcp.example.com/sse?key=abc&x=1#top", "http://***@mcp.example.com/sse?***#***"},
      {"https://token@host:8443", "https://***@host:8443"},
      {"https://host/p@th?q=a@b", "https://host/p@th?***"},  // an @ after a host without a colon is path
      {"https://host/path", "https://host/path"},
      {"https://host/?", "https://host/?"},
      {"https://host#", "https://host#"},
      {"https://host#frag?notquery", "https://host#***"},
      {"http://@host/", "http://@host/"},
      {"", ""},
      // Special schemes need no slashes, take any number of them, and
      // backslashes; the scheme is read in any case.
      {"https:alice:TOKEN@mcp.example.com/mcp", "https:***@mcp.example.com/mcp"},
      {"https:mcp.example.com/mcp?key=TOKEN", "https:mcp.example.com/mcp?***"},
      {"HTTPS:\\\\alice:TOKEN@mcp.example.com/mcp", "HTTPS:\\\\***@mcp.example.com/mcp"},
      {"wss:///alice:TOKEN@mcp.example.com", "wss:///***@mcp.example.com"},
      // A later "://" in the query does not move the authority.
      {"https:carol:TOKEN@mcp.example.com/mcp?next=https://x.example/", "https:***@mcp.example.com/mcp?***"},
      // Controls around and tabs or line breaks inside are dropped first.
      {" \thttps://u:TOKEN@h/\tx\n ", "https://***@h/x"},
      {"ht\ntps:alice:TOKEN@h/", "https:***@h/"},
      // A password holding a slash, as readers that split at the last @ see it.
      {"https://bob:pw/slash@mcp.example.com/mcp", "https://***@mcp.example.com/mcp"},
      // Keys in the path: after a segment named like one, or recognised.
      {"https://mcp.example.com/token/abc123/mcp", "https://mcp.example.com/token/***/mcp"},
      {"https://mcp.example.com/u/" + kGithub + "/mcp", "https://mcp.example.com/u/***/mcp"},
      // Without a scheme.
      {"alice:TOKEN@mcp.example.com/mcp", "***@mcp.example.com/mcp"},
      {"//alice:TOKEN@mcp.example.com/mcp", "//***@mcp.example.com/mcp"},
      {"mcp.example.com/mcp?key=TOKEN&mode=x", "mcp.example.com/mcp?key=***&mode=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url(c.in), c.out) << c.in;
    EXPECT_EQ(url(url(c.in)), c.out) << "masking twice changes " << c.in;
  }
}

TEST(RedactLaunch, CredentialsInCommandsAndArguments) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string shown_command;
    std::vector<std::string> shown_args;
  } cases[] = {
      // URLs anywhere in an argument.
      {"", {"postgresql://admin:pw@db.example.com/app"}, "", {"postgresql://***@db.example.com/app"}},
      {"",
       {"--db=postgresql://admin:pw@db/app", "(see 'https://u:pw@h/x')"},
       "",
       {"--db=postgresql://***@db/app", "(see 'https://***@h/x')"}},
      {"",
       {"alice:pw@mcp.example.com:8443/mcp", "postgres:pw@db:5432/app"},
       "",
       {"***@mcp.example.com:8443/mcp", "***@db:5432/app"}},
      // Header values of credential headers: a whole argument, quoted or not.
      {"npx",
       {"mcp-remote", "--header", "Authorization: Bearer TOKEN", "-H", "x-api-key:TOKEN", "--header",
        "Cookie: session=TOKEN; theme=dark", "--header", "Authorization:Bearer TOKEN"},
       "npx",
       {"mcp-remote", "--header", "Authorization: ***", "-H", "x-api-key:***", "--header", "Cookie: ***", "--header",
        "Authorization:*** ***"}},
      {"sh",
       {"-c", "curl -H 'Authorization: Bearer TOKEN' -H \"X-Trace: 1\" https://h/x"},
       "sh",
       {"-c", "curl -H 'Authorization: ***' -H \"X-Trace: 1\" https://h/x"}},
      // Values after options named like credentials, in arguments and in
      // command strings, across the command and its arguments.
      {"",
       {"--token", "abc", "--port", "80", "-secret", "s", "--auth", "a b", "-p", "pw", "--pass", "x", "--api-key"},
       "",
       {"--token", "***", "--port", "80", "-secret", "***", "--auth", "***", "-p", "***", "--pass", "***",
        "--api-key"}},
      {"sh", {"-c", "exec server --token TOKEN --mode fast"}, "sh", {"-c", "exec server --token *** --mode fast"}},
      {"server --password", {"TOKEN", "next"}, "server --password", {"***", "next"}},
      {"mysql -uroot -phunter2 --password=hunter2 db", {}, "mysql -uroot -p*** --password=*** db", {}},
      {"db -password hunter2 -pw x", {}, "db -p*** *** -p*** ***", {}},
      {"env DB_PASSWORD=TOKEN server --token \"a b\" x", {}, "env DB_PASSWORD=*** server --token \"***\" x", {}},
      // name=value and JSON members with credential names.
      {"",
       {"API_TOKEN=abc", "db_password=pw", "--api-key=xyz", "MODE=fast", "{\"apiKey\":\"abc\",\"n\":1}"},
       "",
       {"API_TOKEN=***", "db_password=***", "--api-key=***", "MODE=fast", "{\"apiKey\":\"***\",\"n\":1}"}},
      // Recognised secrets: the piece they are in, or the whole text when
      // the key spans pieces.
      {"",
       {"aws s3 ls --profile x AKIAIOSFODNN7EXAMPLE", "https://h/?" + kGithub,
        "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"},
       "",
       {"aws s3 ls --profile x ***", "https://h/?***", "***"}},
      // Nothing to hide.
      {"npx",
       {"-y", "@scope/pkg@1.2.3", "npm:pkg@1.2.3", "git@github.com:org/repo.git", "alice@example.com", "/", "keyring",
        "https://mcp.example.com/sse"},
       "npx",
       {"-y", "@scope/pkg@1.2.3", "npm:pkg@1.2.3", "git@github.com:org/repo.git", "alice@example.com", "/", "keyring",
        "https://mcp.example.com/sse"}},
  };
  for (const auto& c : cases) {
    const Launch shown = launch(c.command, c.args);
    EXPECT_EQ(shown.command, c.shown_command) << c.command;
    EXPECT_EQ(shown.args, c.shown_args) << c.command << " " << (c.args.empty() ? "" : c.args.front());
    const Launch again = launch(shown.command, shown.args);
    EXPECT_EQ(again.command, shown.command);
    EXPECT_EQ(again.args, shown.args);
  }
}

TEST(RedactText, FindingTextsKeepWhatIsNotACredential) {
  for (const char* detail : {
           "env var 'API_TOKEN' is configured inline in /w/.mcp.json — any process reading that file sees the "
           "credential",
           "instructs use of '--dangerously-skip-permissions'",
           "references credential path '.aws/credentials'",
           "server config changed since it was pinned (0123456789abcdef → fedcba9876543210) — command/args/url/env "
           "differ from the approved baseline",
           "remote MCP server over plaintext http: http://***@mcp.example.com/sse?***",
       })
    EXPECT_EQ(text(detail), detail);
  EXPECT_EQ(text("command 'db --password TOKEN' not found on PATH"), "command 'db --password ***' not found on PATH");
}

TEST(RedactNames, CredentialNamesAreAsciiUpperCased) {
  for (const char* n : {"key", "MyToken", "client_secret", "PassWord", "x-KEY-y"})
    EXPECT_TRUE(is_credential_name(n)) << n;
  for (const char* n : {"", "pass", "tok", "KE_Y", "ſecret", "auth"}) EXPECT_FALSE(is_credential_name(n)) << n;
  for (const char* n : {"auth", "Authorization", "cookie", "p", "PW", "pass", "passphrase", "api-key"})
    EXPECT_TRUE(is_credential_option(n)) << n;
  for (const char* n : {"port", "pa", "header", "url", "ſecret"}) EXPECT_FALSE(is_credential_option(n)) << n;
}

}  // namespace
}  // namespace zentu::posture::redact
