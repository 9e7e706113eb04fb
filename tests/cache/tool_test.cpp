/*
 * Checks how the tool-result cache classifies, keys, stores, expires and invalidates entries. A
 * tool's name gives a category, the category or explicit hints give the time to live and the
 * scope, and the key is a hash over scope, tool name and canonical arguments. The cache tests go
 * through Fixture, whose fake clock is moved by hand, so expiry times can be compared exactly and
 * no test waits. Entries are read back with peek under the key that cache_key computes from the
 * same inputs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "cache/tool.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace zentu::cache::tool {
namespace {

using namespace std::chrono_literals;

// The order is Read, Status, Search, Other, as the expectations for read_file, git_status,
// grep_search and fetch_url show. Swapping two values would silently give a category the wrong
// lifetime.
std::array<util::Duration, 4> default_ttls() {
  return {util::Duration::from_secs(30), util::Duration::from_secs(300), util::Duration::from_secs(3600),
          util::Duration::from_secs(60)};
}

struct Fixture {
  // Declared before the cache because members are initialised in this order and the cache's
  // constructor is handed the clock. Tests keep this pointer to move the time the cache sees.
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  ToolCache cache;
  explicit Fixture(bool enabled = true, std::size_t capacity = ToolCache::kDefaultCapacity,
                   std::array<util::Duration, 4> ttls = default_ttls())
      : cache(enabled, ttls, capacity, clock) {}
};

// A writing word outweighs a reading one: "delete_and_read" is Other, so its result is not treated
// as a read. Case does not matter, and "ÄREAD" shows that a word counts even with another letter
// directly before it.
TEST(ToolCategory, ClassifiesNamesByTheirWords) {
  struct Case {
    const char* name;
    ToolCategory::Value want;
  } cases[] = {
      {"read_file", ToolCategory::Read},
      {"Write_File", ToolCategory::Other},
      {"list_directory", ToolCategory::Status},
      {"grep_search", ToolCategory::Search},
      {"git_status", ToolCategory::Status},
      {"tools", ToolCategory::Status},
      {"create_issue", ToolCategory::Other},
      {"fetch_url", ToolCategory::Other},
      {"READ_FILE", ToolCategory::Read},
      {"delete_and_read", ToolCategory::Other},
      {"run_command", ToolCategory::Other},
      {"sql_query", ToolCategory::Search},
      {"open_file", ToolCategory::Read},
      {"weather", ToolCategory::Other},
      // Full lower-casing of U+0130 gives "i" + U+0307, so this holds no
      // writing word and no reading word.
      {"WR\xC4\xB0TE_x", ToolCategory::Other},
      {"ÄREAD", ToolCategory::Read},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolCategory::from_name(c.name), c.want) << c.name;
}

// Being a write is a separate question from being in category Other. "run_command" and
// "create_directory" are not writes here although "run_command" is Other, and "create_file" is
// one, so "create" alone does not decide it.
TEST(ToolCategory, WritingToolsAreAShorterList) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"write_file", true},   {"rename_file", true}, {"MOVE_FILE", true},  {"create_directory", false},
               {"run_command", false}, {"create_file", true}, {"read_file", false}, {"delete_file", true}};
  for (const auto& c : cases) EXPECT_EQ(ToolCategory::is_write(c.name), c.want) << c.name;
}

// Surrounding spaces and case are ignored, but the whole word must match: "privately" stays
// Public, as do a missing and an empty value.
TEST(CacheScope, ParsesOnlyPrivateAsPrivate) {
  EXPECT_EQ(CacheScope::parse(std::nullopt), CacheScope::Public);
  EXPECT_EQ(CacheScope::parse(" PRIVATE "), CacheScope::Private);
  EXPECT_EQ(CacheScope::parse("private"), CacheScope::Private);
  EXPECT_EQ(CacheScope::parse("privately"), CacheScope::Public);
  EXPECT_EQ(CacheScope::parse(""), CacheScope::Public);
}

// Fractions are cut toward zero, so -1500.9 gives -1500 and not -1501. Numbers beyond the signed
// 64-bit range clamp to its ends, while a ttlMs that is not a number, or a result that is not an
// object, leaves the time unset. Unset and 0 are different answers.
TEST(CacheHints, ReadsTtlAndScopeFromTheResult) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> ttl;
    CacheScope::Value scope;
  } cases[] = {
      {R"({"ttlMs":1500.9})", 1500, CacheScope::Public},
      {R"({"ttlMs":-1500.9})", -1500, CacheScope::Public},
      {R"({"ttlMs":0,"cacheScope":" PRIVATE "})", 0, CacheScope::Private},
      {R"({"ttlMs":-5})", -5, CacheScope::Public},
      {R"({"ttlMs":"100"})", std::nullopt, CacheScope::Public},
      {R"({"cacheScope":5})", std::nullopt, CacheScope::Public},
      {R"({"ttlMs":1e300})", std::numeric_limits<std::int64_t>::max(), CacheScope::Public},
      {R"({"ttlMs":9223372036854775807})", std::numeric_limits<std::int64_t>::max(), CacheScope::Public},
      {R"({"ttlMs":9223372036854775808})", std::numeric_limits<std::int64_t>::max(), CacheScope::Public},
      {R"({"ttlMs":18446744073709551615})", std::numeric_limits<std::int64_t>::max(), CacheScope::Public},
      {R"({"ttlMs":-9223372036854775808})", std::numeric_limits<std::int64_t>::min(), CacheScope::Public},
      {R"([1,2])", std::nullopt, CacheScope::Public},
  };
  for (const auto& c : cases) {
    auto h = CacheHints::from_result(json::parse(c.json).value());
    EXPECT_EQ(h.ttl_ms, c.ttl) << c.json;
    EXPECT_EQ(h.scope, c.scope) << c.json;
  }
  // A NaN cannot be written in JSON; a value built in code can hold one.
  json::Value nan = json::Value::object();
  // Converting NaN straight to an integer is undefined in C++, so it needs a defined result of its
  // own. The 0 it gives is a lifetime that put_with_hints refuses to store.
  nan["ttlMs"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(CacheHints::from_result(nan).ttl_ms, 0);
}

TEST(ToolCacheKey, CanonicalisesObjectsOnly) {
  // Scope and tool are held fixed, so the keys differ only through the arguments.
  const auto k = [](const char* args) { return ToolCache::cache_key("t:s", "read_file", args); };
  // Keys are sorted at every depth, also in objects inside an array, while the array's own order
  // is kept.
  EXPECT_EQ(k(R"({"b":1,"a":{"y":2,"x":[1,{"d":1,"c":2}]}})"), k(R"({ "a" : {"x":[1, {"c":2,"d":1}],"y":2}, "b":1 })"));
  // A top-level array is hashed as its raw text, so even a space makes another key.
  EXPECT_NE(k("[1,2]"), k("[1, 2]"));
  // Text that does not parse is used unchanged instead of being refused, so such a call still gets
  // a key.
  EXPECT_EQ(canonical_arguments("not json {"), "not json {");
  EXPECT_EQ(canonical_arguments(R"({"b":1, "a":2})"), R"({"a":2,"b":1})");
  // The scope is part of the hash, which keeps equal calls from two scopes apart.
  EXPECT_NE(ToolCache::cache_key("t:s1", "read_file", "{}"), ToolCache::cache_key("t:s2", "read_file", "{}"));
  // "tool:" + hex SHA-256 of "t:s:read_file:{\"a\":1}".
  EXPECT_EQ(ToolCache::cache_key("t:s", "read_file", R"({ "a": 1 })"),
            "tool:" + util::crypto::sha256_hex(R"(t:s:read_file:{"a":1})"));
}

// Without hints the category sets the lifetime and the entry is Private. With hints their own
// values apply, and the category is no fallback: h5 has hints but no time, and is not stored. A
// time of zero or less is refused as well.
TEST(ToolCache, PutsWithTheCategoryTtlOrTheHints) {
  Fixture f;
  const auto now = f.clock->now();
  struct Case {
    const char* tool;
    std::optional<CacheHints> hints;
    bool accepted;
    std::chrono::milliseconds ttl;
    CacheScope::Value scope;
  } cases[] = {
      {"read_file", std::nullopt, true, 30s, CacheScope::Private},
      {"git_status", std::nullopt, true, 300s, CacheScope::Private},
      {"grep_search", std::nullopt, true, 3600s, CacheScope::Private},
      {"fetch_url", std::nullopt, true, 60s, CacheScope::Private},
      {"h1", CacheHints{1500, CacheScope::Public}, true, 1500ms, CacheScope::Public},
      {"h2", CacheHints{1500, CacheScope::Private}, true, 1500ms, CacheScope::Private},
      {"h3", CacheHints{0, CacheScope::Public}, false, 0ms, CacheScope::Public},
      {"h4", CacheHints{-3, CacheScope::Public}, false, 0ms, CacheScope::Public},
      {"h5", CacheHints{std::nullopt, CacheScope::Public}, false, 0ms, CacheScope::Public},
  };
  // Every case has its own tool name and therefore its own key, so an entry left by an earlier
  // case cannot satisfy a later one.
  for (const auto& c : cases) {
    EXPECT_EQ(f.cache.put_with_hints("t:s", c.tool, R"({"path":"/x"})", "result", c.hints), c.accepted) << c.tool;
    auto got = f.cache.peek(ToolCache::cache_key("t:s", c.tool, R"({"path":"/x"})"));
    ASSERT_EQ(got.has_value(), c.accepted) << c.tool;
    // A refused put has already been checked by the absence above, and there is no entry to
    // inspect.
    if (!got) continue;
    // The clock has not moved since now was read, so the difference is exactly the lifetime.
    EXPECT_EQ(got->expires_at - now, c.ttl) << c.tool;
    EXPECT_EQ(got->entry.scope, c.scope) << c.tool;
    EXPECT_EQ(got->entry.tool_name, c.tool);
    EXPECT_EQ(got->entry.arguments, R"({"path":"/x"})");
    EXPECT_EQ(got->entry.result, "result");
  }
  // A private result needs a scope to be kept under.
  EXPECT_FALSE(f.cache.put_with_hints("", "h6", "{}", "r", CacheHints{1500, CacheScope::Private}));
  // A public result may be kept under an empty scope.
  EXPECT_TRUE(f.cache.put_with_hints("", "h7", "{}", "r", CacheHints{1500, CacheScope::Public}));
}

TEST(ToolCache, SecondPutReplacesTheEntryAndItsExpiry) {
  Fixture f;
  ASSERT_TRUE(f.cache.put_with_hints("t:s", "read_file", "{}", "first", std::nullopt));
  // The ten seconds tell the two expiries apart: the first put would end at 30 s, the second ends
  // at 40 s.
  f.clock->advance(10s);
  ASSERT_TRUE(f.cache.put_with_hints("t:s", "read_file", "{}", "second", std::nullopt));
  auto got = f.cache.peek(ToolCache::cache_key("t:s", "read_file", "{}"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entry.result, "second");
  EXPECT_EQ(got->expires_at, f.clock->now() + 30s);
  // Both puts share one key, so the count stays at one.
  EXPECT_EQ(f.cache.size(), 1u);
}

TEST(ToolCache, InvalidatesReadEntriesNamingThePath) {
  Fixture f;
  const char* args = R"({"path":"/a/b.txt"})";
  ASSERT_TRUE(f.cache.put_with_hints("t:s", "read_file", args, "r", std::nullopt));
  // Same arguments under a Search tool: it names the path too, but must survive because
  // invalidation touches only Read entries.
  ASSERT_TRUE(f.cache.put_with_hints("t:s", "grep_search", args, "s", std::nullopt));
  ASSERT_TRUE(f.cache.put_with_hints("t:s", "read_file", R"({"path":"/other"})", "o", std::nullopt));
  f.cache.invalidate_by_path("/a/b.txt");
  EXPECT_FALSE(f.cache.peek(ToolCache::cache_key("t:s", "read_file", args)));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("t:s", "grep_search", args)));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("t:s", "read_file", R"({"path":"/other"})")));
  // The empty path is in every text: every Read entry goes.
  f.cache.invalidate_by_path("");
  EXPECT_FALSE(f.cache.peek(ToolCache::cache_key("t:s", "read_file", R"({"path":"/other"})")));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("t:s", "grep_search", args)));
}

TEST(ToolCache, PathsAreMatchedAgainstTheEscapedJsonText) {
  Fixture f;
  // In a raw string the backslashes stand as written, so the stored JSON has two for each one in
  // the real path.
  const char* args = R"({"path":"C:\\dir\\a.txt"})";
  ASSERT_TRUE(f.cache.put_with_hints("t:s", "read_file", args, "r", std::nullopt));
  f.cache.invalidate_by_path("C:\\dir\\a.txt");  // one backslash each: not in the escaped text
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("t:s", "read_file", args)));
  f.cache.invalidate_by_path("C:\\\\dir");  // as escaped in the text
  EXPECT_FALSE(f.cache.peek(ToolCache::cache_key("t:s", "read_file", args)));
}

TEST(ToolCache, DisabledRecordsNothingAndInvalidatesNothing) {
  Fixture f(false);
  EXPECT_FALSE(f.cache.put_with_hints("t:s", "read_file", "{}", "r", std::nullopt));
  EXPECT_FALSE(f.cache.put_with_hints("t:s", "read_file", "{}", "r", CacheHints{1000, CacheScope::Public}));
  // The empty path would match every Read entry; on a disabled cache the call has to pass without
  // effect.
  f.cache.invalidate_by_path("");
  EXPECT_EQ(f.cache.size(), 0u);
}

TEST(ToolCache, DropsExpiredEntriesAndStaysWithinItsCapacity) {
  // Three slots are few enough to reach the limit with entries of different lifetimes.
  Fixture f(true, 3);
  // The bare numbers used as arguments are not objects, so they enter the key as plain text and
  // serve as short distinct labels.
  ASSERT_TRUE(f.cache.put_with_hints("s", "read_file", "1", "r", std::nullopt));    // 30 s
  ASSERT_TRUE(f.cache.put_with_hints("s", "grep_search", "2", "r", std::nullopt));  // 3600 s
  f.clock->advance(31s);
  EXPECT_FALSE(f.cache.peek(ToolCache::cache_key("s", "read_file", "1")));
  ASSERT_TRUE(f.cache.put_with_hints("s", "git_status", "3", "r", std::nullopt));  // expired entry dropped
  // Two and not three: the read_file entry ended at 30 s and the clock stands at 31 s, so it no
  // longer takes up a slot.
  EXPECT_EQ(f.cache.size(), 2u);
  ASSERT_TRUE(f.cache.put_with_hints("s", "fetch_url", "4", "r", std::nullopt));  // 60 s
  EXPECT_EQ(f.cache.size(), 3u);
  // Full of live entries: the one closest to expiring (fetch_url) goes.
  ASSERT_TRUE(f.cache.put_with_hints("s", "grep_search", "5", "r", std::nullopt));
  // At 31 s the live entries end at 3600 s (grep_search), 331 s (git_status) and 91 s (fetch_url).
  // The new one needs a slot, and the choice goes by expiry and not by age: fetch_url was the
  // latest to arrive but is the first due to end.
  EXPECT_EQ(f.cache.size(), 3u);
  EXPECT_FALSE(f.cache.peek(ToolCache::cache_key("s", "fetch_url", "4")));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("s", "grep_search", "2")));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("s", "git_status", "3")));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("s", "grep_search", "5")));
}

TEST(ToolCache, HugeTimesToLiveSaturateInsteadOfOverflowing) {
  // This many seconds cannot be added to the current time in a signed 64-bit count, so the sum has
  // to be capped.
  const auto huge = util::Duration::from_secs(std::numeric_limits<std::uint64_t>::max());
  Fixture f(true, ToolCache::kDefaultCapacity, {huge, huge, huge, huge});
  ASSERT_TRUE(f.cache.put_with_hints("s", "read_file", "{}", "r", std::nullopt));
  auto got = f.cache.peek(ToolCache::cache_key("s", "read_file", "{}"));
  ASSERT_TRUE(got);
  // A wrapped sum would lie in the past and the entry would count as expired at once.
  EXPECT_GT(got->expires_at, f.clock->now());
  // Hints take a separate path with milliseconds from a signed value, so their largest time is
  // checked too.
  ASSERT_TRUE(f.cache.put_with_hints("s", "x", "{}", "r",
                                     CacheHints{std::numeric_limits<std::int64_t>::max(), CacheScope::Public}));
  EXPECT_TRUE(f.cache.peek(ToolCache::cache_key("s", "x", "{}")));
}

}  // namespace
}  // namespace zentu::cache::tool
