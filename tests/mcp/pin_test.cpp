// Tool pins: digests, first-use pinning, drift and repinning.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "json/json.hpp"
#include "mcp/pin.hpp"
#include "posture/pins.hpp"
#include "posture/report.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp::pin {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A text that does not parse marks the test failed but does not stop it: the caller gets a null
// value and goes on.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::vector<json::Value> listing(std::initializer_list<std::string_view> tools) {
  std::vector<json::Value> out;
  for (auto t : tools) out.push_back(js(t));
  return out;
}

// Each tool must have a text name, since at() and get() throw otherwise. It is therefore used on
// the lists that come back, where nameless tools are already gone.
Names names_of(const std::vector<json::Value>& tools) {
  Names out;
  for (const auto& t : tools) out.push_back(t.at("name").get<std::string>());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Equal numbers before and after a call show that the file was not replaced, which comparing the
// text alone would miss when the new file holds the same bytes.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(ToolDigest, CoversFourMembersInCanonicalForm) {
  // The digest is taken over the compact JSON text of an array: name, description, inputSchema and
  // annotations, in that order. A member the tool lacks takes its place as null.
  EXPECT_EQ(tool_digest(js(R"({"name":"a"})")), posture::short_sha256(R"(["a",null,null,null])"));
  // A value that is no object has none of the four members, so it still gets a digest, that of
  // four nulls.
  EXPECT_EQ(tool_digest(js("7")), posture::short_sha256("[null,null,null,null]"));
  // The schema gives b before a, but the hashed text has a before b: keys are sorted at every
  // depth. The empty annotations object stays {} and does not become null.
  EXPECT_EQ(tool_digest(js(R"({"name":"a","description":"d","inputSchema":{"b":1,"a":[true]},"annotations":{}})")),
            posture::short_sha256(R"(["a","d",{"a":[true],"b":1},{}])"));

  // The base tool has no annotations, so its last place is null. The rows below change one thing
  // at a time against it.
  const std::string base = tool_digest(js(R"({"name":"t","description":"d","inputSchema":{"x":1,"y":{"b":2,"a":1}}})"));
  struct Case {
    const char* tool;
    // True when the digest must equal the base. Key order, title and outputSchema do not count,
    // and annotations given as null equal absent ones. A changed letter, 1.0 in place of 1, and
    // annotations given as {} do count.
    bool same;
  } cases[] = {
      {R"({"inputSchema":{"y":{"a":1,"b":2},"x":1},"description":"d","name":"t"})", true},
      {R"({"name":"t","description":"d","inputSchema":{"x":1,"y":{"b":2,"a":1}},"title":"T","outputSchema":{}})", true},
      {R"({"name":"t","description":"e","inputSchema":{"x":1,"y":{"b":2,"a":1}}})", false},
      {R"({"name":"t","description":"d","inputSchema":{"x":1.0,"y":{"b":2,"a":1}}})", false},
      {R"({"name":"t","description":"d","inputSchema":{"x":1,"y":{"b":2,"a":1}},"annotations":null})", true},
      {R"({"name":"t","description":"d","inputSchema":{"x":1,"y":{"b":2,"a":1}},"annotations":{}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_digest(js(c.tool)) == base, c.same) << c.tool;
  EXPECT_EQ(base.size(), 16u);
}

// The steps build on each other: each call reads the pins that earlier calls left in the same
// state folder, so their order matters.
TEST(ProcessToolsList, TrustOnFirstUseDriftAndRepin) {
  test::TempDir dir("zentu-toolpins");
  const fs::path state = dir.path() / "state";
  const fs::path file = state / "pins.json";
  const auto a = R"({"name":"a","description":"first"})";
  const auto b = R"({"name":"b","description":"second","inputSchema":{"type":"object","properties":{"p":{}}}})";

  // The test never creates the state folder, so this first call has to make it before it can save.
  PinOutcome first = process_tools_list(state, "srv", listing({a, b}));
  EXPECT_EQ(first.pinned, (Names{"a", "b"}));
  EXPECT_TRUE(first.drifted.empty());
  EXPECT_EQ(names_of(first.tools), (Names{"a", "b"}));
  // The tool comes back whole, schema included, and not cut down to the members that were hashed.
  EXPECT_EQ(first.tools[1], js(b));
  posture::pins::PinSet set = posture::pins::load(state);
  const posture::pins::ServerPin& entry = set.servers.at("srv");
  EXPECT_EQ(entry.tool_digests,
            (std::map<std::string, std::string>{{"a", tool_digest(js(a))}, {"b", tool_digest(js(b))}}));
  EXPECT_EQ(entry.pinned_at.size(), 24u);
  // Pinning tools fills only the tool part of a server's entry; the other two digests stay empty.
  EXPECT_TRUE(entry.config_digest.empty() && entry.executable_digest.empty());

  // The same listing: nothing pinned, nothing written.
  const std::string before = slurp(file);
  const ino_t node = inode(file);
  PinOutcome same = process_tools_list(state, "srv", listing({a, b}));
  EXPECT_TRUE(same.pinned.empty() && same.drifted.empty());
  EXPECT_EQ(names_of(same.tools), (Names{"a", "b"}));
  EXPECT_EQ(inode(file), node);

  // Schema members in another order: no drift.
  const auto b_reordered =
      R"({"inputSchema":{"properties":{"p":{}},"type":"object"},"description":"second","name":"b"})";
  // The digest sorts keys, so this text hashes the same as b and matches the stored pin.
  EXPECT_TRUE(process_tools_list(state, "srv", listing({a, b_reordered})).drifted.empty());

  // One character of b's description: b drifts, stays drifted, keeps its pin.
  const auto b_changed = R"({"name":"b","description":"Second","inputSchema":{"type":"object","properties":{"p":{}}}})";
  // The second round matters: if the first had stored the changed digest, b would match its pin
  // now and pass unnoticed.
  for (int round = 0; round < 2; ++round) {
    PinOutcome drift = process_tools_list(state, "srv", listing({a, b_changed}));
    EXPECT_TRUE(drift.pinned.empty());
    EXPECT_EQ(drift.drifted, (Names{"b"}));
    // A drifted tool is withheld from the returned list while its unchanged neighbour still gets
    // through.
    EXPECT_EQ(names_of(drift.tools), (Names{"a"}));
  }
  EXPECT_EQ(slurp(file), before);

  // A new tool with a drifted one: the new one is pinned and saved.
  PinOutcome mixed = process_tools_list(state, "srv", listing({R"({"name":"c"})", b_changed}));
  EXPECT_EQ(mixed.pinned, (Names{"c"}));
  EXPECT_EQ(mixed.drifted, (Names{"b"}));
  EXPECT_EQ(names_of(mixed.tools), (Names{"c"}));
  // The pins are a, b and c. Tool a was not in this listing, and its pin stays: a missing tool is
  // not unpinned.
  EXPECT_EQ(posture::pins::load(state).servers.at("srv").tool_digests.size(), 3u);

  // Tools without a text name are in no list.
  PinOutcome nameless = process_tools_list(state, "srv", listing({R"({"description":"x"})", R"({"name":5})", "3"}));
  // A missing name, a number as the name and a bare number are all dropped quietly, without
  // stopping the call.
  EXPECT_TRUE(nameless.pinned.empty() && nameless.drifted.empty() && nameless.tools.empty());

  // Two tools of one name: the second is compared with the first one's pin.
  PinOutcome twice =
      process_tools_list(state, "other",
                         listing({R"({"name":"d","description":"1"})", R"({"name":"d","description":"2"})"}));
  // The name is in both lists: the first d is pinned with description 1, then the second has
  // another digest and drifts. One tool is returned.
  EXPECT_EQ(twice.pinned, (Names{"d"}));
  EXPECT_EQ(twice.drifted, (Names{"d"}));
  EXPECT_EQ(twice.tools.size(), 1u);

  // Repin clears the tool pins but keeps the entry.
  auto none = repin_server(state, "missing");
  // There are two layers of result: the outer one says whether the pins file could be handled, the
  // inner one whether any tool pins were cleared. The outer one must hold before it is
  // dereferenced.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto cleared = repin_server(state, "srv");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  posture::pins::PinSet after = posture::pins::load(state);
  ASSERT_EQ(after.servers.count("srv"), 1u);
  EXPECT_TRUE(after.servers.at("srv").tool_digests.empty());
  EXPECT_FALSE(after.servers.count("missing"));
  auto again = repin_server(state, "srv");
  ASSERT_TRUE(again);
  // The entry exists but has no tool pins left, so there is nothing to clear and the answer is
  // false.
  EXPECT_FALSE(*again);
  PinOutcome repinned = process_tools_list(state, "srv", listing({a, b_changed}));
  // With the pins gone, first use applies again: the changed b, refused before the repin, becomes
  // the new pin.
  EXPECT_EQ(repinned.pinned, (Names{"a", "b"}));
  EXPECT_TRUE(repinned.drifted.empty());
}

TEST(ProcessToolsList, AFailedSaveIsLoggedAndTheOldFileKept) {
  test::TempDir dir("zentu-toolpins");
  // The unreadable file stands where the pins belong, so new pins cannot be merged into it.
  std::ofstream(dir.path() / "pins.json") << "{broken";
  test::LogCapture logs;
  PinOutcome out = process_tools_list(dir.path(), "srv", listing({R"({"name":"a"})"}));
  // The listing is still answered as on first use; only the saving fails.
  EXPECT_EQ(out.pinned, (Names{"a"}));
  EXPECT_EQ(names_of(out.tools), (Names{"a"}));
  EXPECT_EQ(slurp(dir.path() / "pins.json"), "{broken");
  // Without this flag the test would pass when no such event was logged at all, because the checks
  // in the loop would never run.
  bool warned = false;
  for (const auto& e : logs.events()) {
    if (e.message != "mcp pin: failed to persist tool pins") continue;
    warned = true;
    EXPECT_EQ(e.level, telemetry::log::Level::Warn);
    EXPECT_NE(e.field("error").value_or("").find("pins.json is not a readable pins file"), std::string::npos);
  }
  EXPECT_TRUE(warned);

  // repin reports the failure instead.
  auto repin = repin_server(dir.path(), "srv");
  ASSERT_FALSE(repin);
  EXPECT_EQ(slurp(dir.path() / "pins.json"), "{broken");
}

// Eight threads update one file, each for its own server, and add tools t0 to t4 one call at a
// time. Every call reads, changes and saves the whole set, so two overlapping calls without a lock
// could drop each other's pins.
TEST(ProcessToolsList, ConcurrentWritersLoseNoPins) {
  test::TempDir dir("zentu-toolpins");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round)
        process_tools_list(dir.path(), "srv" + std::to_string(i),
                           listing({R"({"name":"t)" + std::to_string(round) + R"("})"}));
    });
  for (auto& t : threads) t.join();
  posture::pins::PinSet set = posture::pins::load(dir.path());
  // Eight servers with five tools each make 40 pins; one lost update would leave a server or a
  // tool short.
  ASSERT_EQ(set.servers.size(), 8u);
  for (const auto& [name, pin] : set.servers) EXPECT_EQ(pin.tool_digests.size(), 5u) << name;
}

TEST(ProcessToolsList, RealServerListing) {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path modules = fs::path(src) / "third_party" / "node" / "node_modules";
  // Missing packages or a missing node skip the test, while a missing source folder fails it
  // above.
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk") ||
      !fs::exists(modules / "@modelcontextprotocol" / "server-everything") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node or the MCP packages are missing: run scripts/install-deps.sh";

  test::ChildProcess node("/usr/bin/env", {"node", (fs::path(src) / "tests" / "mcp" / "list_tools.mjs").string()},
                          {{"ZENTU_NODE_MODULES", modules.string()}});
  ASSERT_EQ(node.wait_exit(std::chrono::seconds(60)), 0) << node.err();
  auto read = json::parse(node.out());
  ASSERT_TRUE(read) << node.out();
  const json::Value& doc = *read;
  // Both are references into the parsed document, so it has to outlive them.
  const auto& tools = doc.at("tools").get_ref<const json::Value::array_t&>();
  const auto& reordered = doc.at("reordered").get_ref<const json::Value::array_t&>();
  // This keeps the checks below from passing on an empty list, and the change to the second tool
  // needs at least two.
  ASSERT_GE(tools.size(), 5u);

  // Our digest of every real tool matches the one computed in the client.
  for (const auto& t : tools) {
    const std::string name = t.at("name").get<std::string>();
    EXPECT_EQ(tool_digest(t), doc.at("digests").at(name).get<std::string>()) << name;
  }

  test::TempDir dir("zentu-toolpins");
  PinOutcome first = process_tools_list(dir.path(), "everything", tools);
  EXPECT_EQ(first.pinned.size(), tools.size());
  EXPECT_EQ(first.tools.size(), tools.size());
  EXPECT_EQ(first.tools, tools);

  PinOutcome shuffled = process_tools_list(dir.path(), "everything", reordered);
  EXPECT_TRUE(shuffled.pinned.empty());
  EXPECT_TRUE(shuffled.drifted.empty());
  EXPECT_EQ(shuffled.tools.size(), tools.size());

  // A rug pull: one character more in one description.
  json::Value::array_t pulled = tools;
  const std::string victim = pulled[1].at("name").get<std::string>();
  pulled[1]["description"] = pulled[1].at("description").get<std::string>() + ".";
  PinOutcome drift = process_tools_list(dir.path(), "everything", pulled);
  EXPECT_EQ(drift.drifted, (Names{victim}));
  EXPECT_EQ(drift.tools.size(), tools.size() - 1);
  for (const auto& t : drift.tools) EXPECT_NE(t.at("name"), victim);

  auto cleared = repin_server(dir.path(), "everything");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  PinOutcome repinned = process_tools_list(dir.path(), "everything", pulled);
  EXPECT_EQ(repinned.pinned.size(), tools.size());
  EXPECT_TRUE(repinned.drifted.empty());
}

}  // namespace
}  // namespace zentu::mcp::pin
