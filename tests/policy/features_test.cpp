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
       {"h", "h", "c"}},
      {R"(["./src/main.rs", "/etc/passwd", "~/notes", "../x", "src/main.rs", "C:\\x", "~x", "", "."])",
       {"./src/main.rs", "/etc/passwd", "~/notes", "../x"},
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
      {ToolClass::Exec, R"({"command": "/bin/rm -rf x"})", {"/bin/rm"}, {"/bin/rm -rf x"}},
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
      {"http://H?q", "H"},
      {"https://user:pw@h:1", "h"},
      {"ftp://x", "ftp"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

}  // namespace
}  // namespace zentu::policy
