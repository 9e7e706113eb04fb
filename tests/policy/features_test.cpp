// What a tool call is: its class and the paths, hosts and programs it names.

#include <gtest/gtest.h>

#include "policy/features.hpp"

namespace zentu::policy {
namespace {

using Strings = std::vector<std::string>;

TEST(PolicyFeatures, ClassifyTool) {
  struct Case {
    std::string name;
    ToolClass want;
  };
  const std::vector<Case> cases = {
      {"get_secret", ToolClass::Credential},
      {"delete_token", ToolClass::Credential},
      {"drop_table", ToolClass::Destructive},
      {"execute_sql", ToolClass::Exec},
      {"RunCommand", ToolClass::Unknown},
      {"run_command", ToolClass::Exec},
      {"web_fetch", ToolClass::Network},
      {"write_file", ToolClass::Write},
      {"read_file", ToolClass::ReadOnly},
      {"stats", ToolClass::ReadOnly},
      {"summarize", ToolClass::Unknown},
      {"Bash", ToolClass::Exec},
      {"WRITE_FILE", ToolClass::Write},
      {"Read", ToolClass::ReadOnly},
      {"WebSearch", ToolClass::Network},
      {"Glob", ToolClass::ReadOnly},
      {"", ToolClass::Unknown},
      {"\xC3\x89XEC", ToolClass::Unknown},  // non-ASCII not folded
      {"\xC3\x89"
       "EXEC",
       ToolClass::Exec},
      {"Edit", ToolClass::Write},
      {"remove_password", ToolClass::Credential},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tool(c.name), c.want) << c.name;
}

TEST(PolicyFeatures, ValuesGivePathsAndDomains) {
  struct Case {
    std::string args;
    Strings paths;
    Strings domains;
  };
  const std::vector<Case> cases = {
      {R"({"u": "https://u@h:1/p?x#y"})", {}, {"h"}},
      {R"(["http://h", "https://", "HTTPS://h", "http://h#x", "https://a@b@c:9", "http://:80/x"])",
       {},
       {"h", "h", "h", "c"}},
      {R"(["./src/main.rs", "/etc/passwd", "~/notes", "../x", "src/main.rs", "C:\\x", "~x", "", "."])",
       {"./src/main.rs", "/etc/passwd", "~/notes", "../x", "src/main.rs", "."},
       {}},
      {R"({"b": "/two", "a": "/one", "/etc": 1, "n": [null, true, 3, {"d": ["/deep", "https://d.example/x"]}]})",
       {"/one", "/two", "/deep"},
       {"d.example"}},
      {R"("/alone")", {"/alone"}, {}},
      {R"({"x": ["/a", "/a"]})", {"/a", "/a"}, {}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.args);
    ASSERT_TRUE(v.has_value()) << c.args;
    Strings paths, domains;
    collect_value_features(*v, paths, domains);
    EXPECT_EQ(paths, c.paths) << c.args;
    EXPECT_EQ(domains, c.domains) << c.args;
  }
}

TEST(PolicyFeatures, ExecutablesOfExecCalls) {
  struct Case {
    ToolClass cls;
    std::string args;
    Strings executables;
    Strings paths;
  };
  const std::vector<Case> cases = {
      {ToolClass::Exec, R"({"command": "/bin/rm -rf x"})", {"/bin/rm"}, {"/bin/rm -rf x", "/bin/rm"}},
      // The command's words are read like the hook reads a shell command.
      {ToolClass::Exec,
       R"({"command": "cat .ssh/id_rsa file:///etc/shadow"})",
       {"cat"},
       {".ssh/id_rsa", "/etc/shadow"}},
      {ToolClass::Exec, R"({"cmd": "  git status"})", {"git"}, {}},
      {ToolClass::Write, R"({"cmd": "  git status"})", {}, {}},
      {ToolClass::Exec, R"({"command": 5, "cmd": "git"})", {}, {}},  // no fall back past a non-text
      {ToolClass::Exec, R"({"command": "ls", "cmd": "git"})", {"ls"}, {}},
      {ToolClass::Exec, R"({"command": " \t\n"})", {}, {}},
      {ToolClass::Exec, R"({"command": ""})", {}, {}},
      {ToolClass::Exec, "{\"command\": \"\\u3000npm\\u2003install\"}", {"npm"}, {}},
      {ToolClass::Exec, R"(["git"])", {}, {}},
      {ToolClass::Exec, R"({"args": {"command": "git"}})", {}, {}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.args);
    ASSERT_TRUE(v.has_value()) << c.args;
    PolicyContext ctx;
    ctx.tool_class = c.cls;
    ctx.paths = {"/given"};
    extract_features(*v, ctx);
    EXPECT_EQ(ctx.executables, c.executables) << c.args;
    Strings paths = {"/given"};
    paths.insert(paths.end(), c.paths.begin(), c.paths.end());
    EXPECT_EQ(ctx.paths, paths) << c.args;  // appended to what was there
  }
}

TEST(PolicyFeatures, UrlHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host-a:8443/x", "host-a"},
      {":9", ""},
      {"host-b/path", "host-b"},
      {"http://H?q", "h"},
      {"https://user:pw@h:1", "h"},
      {"ftp://x", "ftp"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

// The host a WHATWG URL parser (as behind Node's fetch) connects to: each of
// these reaches evil.example.com whatever the text seems to say.
TEST(PolicyFeatures, UrlHostAsTheConnectionSeesIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://EVIL.example.com/x", "evil.example.com"},
      {"https://evil.example.com./x", "evil.example.com"},
      {"HTTPS://evil.example.com/x", "evil.example.com"},
      {"https://evil.example.com\\@good.com/x", "evil.example.com"},
      {"https:evil.example.com/x", "evil.example.com"},
      {"https:\\\\evil.example.com", "evil.example.com"},
      {"  \thttps://evil.example.com", "evil.example.com"},
      {"https://ev\nil.example.com", "evil.example.com"},
      {"https://good.com@evil.example.com", "evil.example.com"},
      {"https://%65vil.example.com/", "evil.example.com"},
      {"https://evil.example.com:443#x", "evil.example.com"},
      {"https://\xEF\xBD\x85vil.example.com", "evil.example.com"},  // a full-width letter maps to ASCII
      {"https://b\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"https://B\xC3\x9C"
       "CHER.example/",
       "xn--bcher-kva.example"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://1.2.3.4.5/", "1.2.3.4.5"},  // not an address: kept as written
      {"https://good.com/x?u=https://evil.example.com", "good.com"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(PolicyFeatures, TextsAsTheToolOpensThem) {
  struct Case {
    std::string text;
    Strings paths;
    Strings domains;
  };
  const std::vector<Case> cases = {
      {"file:///root/.ssh/id_rsa", {"/root/.ssh/id_rsa"}, {}},
      {"FILE://localhost/etc/passwd?x#y", {"/etc/passwd"}, {}},
      {"file:/etc/a%20b", {"/etc/a b"}, {}},
      {"file:\\\\h\\etc\\passwd", {"/etc/passwd"}, {}},
      {".ssh/id_rsa", {".ssh/id_rsa"}, {}},
      {"root/.ssh/id_rsa", {"root/.ssh/id_rsa"}, {}},
      {".netrc", {".netrc"}, {}},
      {"HTTP://H.example", {}, {"h.example"}},
      {"http://:80/", {}, {}},
      // Not paths: prose, a scheme, a bare word.
      {"see .ssh/id_rsa", {}, {}},
      {"mailto:a/b", {}, {}},
      {"README", {}, {}},
      {"a\x01/b", {}, {}},
  };
  for (const auto& c : cases) {
    Strings paths, domains;
    text_features(c.text, paths, domains);
    EXPECT_EQ(paths, c.paths) << c.text;
    EXPECT_EQ(domains, c.domains) << c.text;
  }
}

}  // namespace
}  // namespace zentu::policy
