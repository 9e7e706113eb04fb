// The pins file: format, loading, saving, baselines and drift.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture.hpp"
#include "posture/pins.hpp"

namespace zentu::posture::pins {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

McpServerRecord record(std::string client, std::string name, std::string config, std::string exec) {
  McpServerRecord r;
  r.client = std::move(client);
  r.name = std::move(name);
  r.config_digest = std::move(config);
  r.executable_digest = std::move(exec);
  return r;
}

TEST(PinsFile, WrittenFormAndRoundTrip) {
  PinSet empty;
  EXPECT_EQ(to_json(empty), "{\n  \"servers\": {}\n}");
  PinSet set;
  set.servers["wrapped"].tool_digests = {{"b", "2222222222222222"}, {"a", "1111111111111111"}};
  set.servers["wrapped"].pinned_at = "2026-01-01T00:00:00.000Z";
  set.servers["claude-code:db"] = ServerPin{"c", "", {}, "t"};
  EXPECT_EQ(to_json(set), R"({
  "servers": {
    "claude-code:db": {
      "config_digest": "c",
      "executable_digest": "",
      "tool_digests": {},
      "pinned_at": "t"
    },
    "wrapped": {
      "config_digest": "",
      "executable_digest": "",
      "tool_digests": {
        "a": "1111111111111111",
        "b": "2222222222222222"
      },
      "pinned_at": "2026-01-01T00:00:00.000Z"
    }
  }
})");
  test::TempDir dir("zentu-pins");
  const fs::path state = dir.path() / "a" / "b";  // made with its parents
  ASSERT_TRUE(save(state, set));
  EXPECT_EQ(slurp(state / "pins.json"), to_json(set));
  EXPECT_EQ(load(state), set);
}

TEST(PinsFile, LoadingRules) {
  test::TempDir dir("zentu-pins");
  struct Case {
    const char* text;
    std::size_t servers;  // 0 for the empty set
  } cases[] = {
      {"{}", 0},
      {R"({"servers":{"k":{}}, "other": [1]})", 1},
      {R"({"servers":{"k":{"config_digest":"a"},"k":{"executable_digest":"b"}}})", 1},  // later pin wins whole
      {R"({"servers":{},"servers":{"k":{}}})", 0},                                      // repeated top member
      {R"({"servers":{"k":{"pinned_at":"a","pinned_at":"b"}}})", 0},                    // repeated pin member
      {R"({"servers":{"k":{"tool_digests":{"t":1}}}})", 0},
      {R"({"servers":[]})", 0},
      {R"({"servers":{"k":"x"}})", 0},
      {"{broken", 0},
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "pins.json", std::ios::binary | std::ios::trunc) << c.text;
    PinSet got = load(dir.path());
    EXPECT_EQ(got.servers.size(), c.servers) << c.text;
  }
  std::ofstream(dir.path() / "pins.json", std::ios::trunc)
      << R"({"servers":{"k":{"config_digest":"a"},"k":{"executable_digest":"b"}}})";
  EXPECT_EQ(load(dir.path()).servers["k"], (ServerPin{"", "b", {}, ""}));
  EXPECT_TRUE(load(dir.path() / "missing").servers.empty());
}

TEST(PinsFile, AnUnreadableFileIsNeverOverwritten) {
  test::TempDir dir("zentu-pins");
  for (const char* bad : {"{broken", R"({"servers":[]})", "\xff\xfe"}) {
    std::ofstream(dir.path() / "pins.json", std::ios::binary | std::ios::trunc) << bad;
    auto saved = pin_servers(dir.path(), {record("c", "n", "1", "")});
    ASSERT_FALSE(saved) << bad;
    EXPECT_EQ(saved.error().rfind((dir.path() / "pins.json").string() + " is not a readable pins file (", 0), 0u)
        << saved.error();
    EXPECT_EQ(slurp(dir.path() / "pins.json"), bad);
    EXPECT_FALSE(save(dir.path(), PinSet{}));
    EXPECT_EQ(slurp(dir.path() / "pins.json"), bad);
  }
  // A state directory that cannot be made.
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = pin_servers(dir.path() / "file" / "state", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("cannot create " + (dir.path() / "file" / "state").string() + ": ", 0), 0u)
      << blocked.error();
}

TEST(PinServers, KeepsToolDigestsAndOtherEntries) {
  test::TempDir dir("zentu-pins");
  PinSet before;
  before.servers["claude-code:db"] = ServerPin{"old", "oldexec", {{"query", "aaaaaaaaaaaaaaaa"}}, "then"};
  before.servers["wrapper-only"] = ServerPin{"", "", {{"t", "bbbbbbbbbbbbbbbb"}}, "then"};
  ASSERT_TRUE(save(dir.path(), before));
  auto n = pin_servers(dir.path(), {record("claude-code", "db", "new", ""), record("cursor", "x", "cx", "ex")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  PinSet after = load(dir.path());
  ASSERT_EQ(after.servers.size(), 3u);
  const ServerPin& db = after.servers["claude-code:db"];
  EXPECT_EQ(db.config_digest, "new");
  EXPECT_EQ(db.executable_digest, "");  // an empty digest is recorded too
  EXPECT_EQ(db.tool_digests, (std::map<std::string, std::string>{{"query", "aaaaaaaaaaaaaaaa"}}));
  EXPECT_NE(db.pinned_at, "then");
  EXPECT_EQ(after.servers["wrapper-only"], before.servers["wrapper-only"]);
  EXPECT_EQ(after.servers["cursor:x"].executable_digest, "ex");

  // No servers: the file is still written, the set unchanged.
  test::TempDir fresh("zentu-pins");
  auto zero = pin_servers(fresh.path() / "state", {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(slurp(fresh.path() / "state" / "pins.json"), "{\n  \"servers\": {}\n}");
}

TEST(DetectDrift, ConfigAndExecutableRules) {
  PinSet set;
  set.servers["c:cfg"] = ServerPin{"aaaa", "", {}, ""};
  set.servers["c:both"] = ServerPin{"aaaa", "eeee", {}, ""};
  set.servers["c:noexec"] = ServerPin{"aaaa", "eeee", {}, ""};
  set.servers["c:emptybase"] = ServerPin{"", "", {{"t", "x"}}, ""};
  set.servers["c:same"] = ServerPin{"aaaa", "eeee", {}, ""};
  auto fs = detect_drift(set, {record("c", "same", "aaaa", "eeee"), record("c", "both", "bbbb", "ffff"),
                               record("c", "unpinned", "zzzz", "zzzz"), record("c", "noexec", "aaaa", ""),
                               record("c", "emptybase", "bbbb", "ffff"), record("c", "cfg", "bbbb", "ffff")});
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& f : fs) {
    EXPECT_EQ(f.severity, Severity::Critical);
    got.emplace_back(f.code, f.subject, f.detail);
  }
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(got, (std::vector<T>{
                     T{"MCP_CONFIG_DRIFT", "c:both",
                       "server config changed since it was pinned (aaaa → bbbb) — command/args/url/env differ from the "
                       "approved baseline"},
                     T{"MCP_EXEC_DRIFT", "c:both", "server executable changed since it was pinned (eeee → ffff)"},
                     T{"MCP_CONFIG_DRIFT", "c:cfg",
                       "server config changed since it was pinned (aaaa → bbbb) — command/args/url/env differ from the "
                       "approved baseline"},
                 }));
  EXPECT_TRUE(detect_drift(PinSet{}, {record("c", "x", "1", "2")}).empty());
}

}  // namespace
}  // namespace zentu::posture::pins
