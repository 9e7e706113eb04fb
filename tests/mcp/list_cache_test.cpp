// The list-result cache on a clock that moves only when told to.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "json/json.hpp"
#include "mcp/list_cache.hpp"
#include "util/crypto.hpp"

namespace zentu::mcp::list_cache {
namespace {

using std::chrono::milliseconds;

// Calls value() on the parse result without checking it, so pass only well-formed JSON.
json::Value js(std::string_view text) { return json::parse(text).value(); }

// Splices the text in unquoted as the "result" member of a success reply, so it must itself be
// valid JSON. Every reply built here carries id 3.
json::Value reply(std::string_view result) {
  return js(std::string(R"({"jsonrpc":"2.0","id":3,"result":)") + std::string(result) + "}");
}

// The test keeps its own handle to the clock the cache reads, so advancing it ages the entries.
// The clock is declared first because members initialise in declaration order and the cache's
// initialiser uses it. The 8 is the capacity.
struct Fixture {
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  ListResultCache cache{clock, 8};
};

TEST(ListCacheKey, DigestOfMethodAndCompactParams) {
  const json::Value params = js(R"({"b":1,"a":{"d":2,"c":3}})");
  // The digest covers the method, a bar and the params as compact JSON with object keys sorted at
  // every depth, which is why b, a, d, c above becomes a, c, d, b here.
  const std::string digest = util::crypto::sha256_hex(R"(tools/list|{"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(cache_key("s1", "tools/list", params, false), "pub:tools/list:" + digest);
  // Only a private key carries the session. The public key above leaves "s1" out, which lets
  // sessions share the entry.
  EXPECT_EQ(cache_key("s1", "tools/list", params, true), "priv:s1:tools/list:" + digest);
  // Default-constructed params are hashed as the word null. The adjacent literals join into
  // "prompts/list|null".
  EXPECT_EQ(cache_key("s", "prompts/list", json::Value(), false), "pub:prompts/list:" + util::crypto::sha256_hex("promp"
                                                                                                                 "ts/"
                                                                                                                 "list|"
                                                                                                                 "nul"
                                                                                                                 "l"));
}

TEST(ListCache, StoresOnlyWhatTheServerOptsInto) {
  // A reply is stored only with a positive numeric ttlMs; the string "60000" does not count. A
  // result type of input_required, or the mere presence of inputResponses or requestState, even as
  // null, also keeps it out.
  struct Case {
    const char* result;
    bool stored;
  } cases[] = {
      {R"({"tools":[],"ttlMs":60000})", true},
      {R"({"tools":[],"ttlMs":1500.9})", true},
      {R"({"tools":[],"ttlMs":0})", false},
      {R"({"tools":[],"ttlMs":-5})", false},
      {R"({"tools":[],"ttlMs":"60000"})", false},
      {R"({"tools":[]})", false},
      {R"({"ttlMs":60000,"resultType":"input_required"})", false},
      {R"({"ttlMs":60000,"resultType":"complete"})", true},
      {R"({"ttlMs":60000,"inputResponses":{}})", false},
      {R"({"ttlMs":60000,"requestState":null})", false},
  };
  for (const auto& c : cases) {
    // Every case uses the same key, so a shared cache would let an earlier stored reply answer a
    // later lookup.
    Fixture f;
    EXPECT_EQ(f.cache.put("s", "tools/list", json::Value(), reply(c.result)), c.stored) << c.result;
    EXPECT_EQ(f.cache.get("s", "tools/list", json::Value()).has_value(), c.stored) << c.result;
  }
  Fixture f;
  // An error reply has no result to read a lifetime from, and the array after it is not a reply
  // object. Both are refused without throwing.
  EXPECT_FALSE(f.cache.put("s", "tools/list", json::Value(), js(R"({"jsonrpc":"2.0","id":3,"error":{"code":1}})")));
  EXPECT_FALSE(f.cache.put("s", "tools/list", json::Value(), js("[1]")));
  EXPECT_EQ(f.cache.size(), 0u);
}

TEST(ListCache, ExpiresAfterTheTimeToLive) {
  Fixture f;
  const auto stored = reply(R"({"tools":[{"name":"a"}],"ttlMs":1500.9})");
  ASSERT_TRUE(f.cache.put("s", "tools/list", json::Value(), stored));
  // The fraction of 1500.9 buys no extra time: the entry is live at 1499 ms and gone at exactly
  // 1500.
  f.clock->advance(milliseconds(1499));
  EXPECT_EQ(f.cache.get("s", "tools/list", json::Value()), stored);  // the server's own id kept
  f.clock->advance(milliseconds(1));
  EXPECT_EQ(f.cache.get("s", "tools/list", json::Value()), std::nullopt);
  // The expired entry was removed by the lookup that missed.
  EXPECT_EQ(f.cache.size(), 0u);
}

TEST(ListCache, HugeTimesToLiveSaturate) {
  // The largest signed 64-bit value, one past it, the largest unsigned one, and a double beyond
  // both. Adding such a lifetime to the current time unclamped could overflow and leave an entry
  // already expired.
  for (const char* ttl : {"9223372036854775807", "9223372036854775808", "18446744073709551615", "1e300"}) {
    Fixture f;
    ASSERT_TRUE(f.cache.put("s", "tools/list", json::Value(), reply(std::string(R"({"ttlMs":)") + ttl + "}"))) << ttl;
    // A century still fits in a signed 64-bit nanosecond count, which spans about 292 years.
    f.clock->advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_TRUE(f.cache.get("s", "tools/list", json::Value())) << ttl;
  }
}

TEST(ListCache, PrivateRepliesServeTheirSessionOnly) {
  Fixture f;
  // The capital and the trailing space must not turn a private reply into a public one, as the
  // miss for s2 below shows.
  const auto mine = reply(R"({"tools":[],"ttlMs":60000,"cacheScope":"Private "})");
  ASSERT_TRUE(f.cache.put("s1", "tools/list", json::Value(), mine));
  EXPECT_EQ(f.cache.get("s1", "tools/list", json::Value()), mine);
  EXPECT_EQ(f.cache.get("s2", "tools/list", json::Value()), std::nullopt);
  // A public reply serves every session; the private one still comes first.
  const auto everyone = reply(R"({"tools":[],"ttlMs":60000,"cacheScope":"public"})");
  // Stored through s2 but read back through s3, since the public key names no session. The s1
  // entry sits under its own key and is not overwritten.
  ASSERT_TRUE(f.cache.put("s2", "tools/list", json::Value(), everyone));
  EXPECT_EQ(f.cache.get("s1", "tools/list", json::Value()), mine);
  EXPECT_EQ(f.cache.get("s3", "tools/list", json::Value()), everyone);
}

TEST(ListCache, KeyedByParamsNotTheirOrder) {
  Fixture f;
  const auto r = reply(R"({"ttlMs":60000})");
  ASSERT_TRUE(f.cache.put("s", "resources/read", js(R"({"uri":"a","x":{"p":1,"q":2}})"), r));
  EXPECT_TRUE(f.cache.get("s", "resources/read", js(R"({"x":{"q":2,"p":1},"uri":"a"})")));
  EXPECT_FALSE(f.cache.get("s", "resources/read", js(R"({"uri":"b","x":{"p":1,"q":2}})")));
  // Numbers are compared as written: 1.0 and 1 give different keys.
  EXPECT_FALSE(f.cache.get("s", "resources/read", js(R"({"uri":"a","x":{"p":1.0,"q":2}})")));
  EXPECT_FALSE(f.cache.get("s", "resources/list", js(R"({"uri":"a","x":{"p":1,"q":2}})")));
  ASSERT_TRUE(f.cache.put("s", "prompts/list", json::Value(), r));
  // A parsed null and a default-constructed value are the same params, but an empty object is not.
  EXPECT_TRUE(f.cache.get("s", "prompts/list", js("null")));
  EXPECT_FALSE(f.cache.get("s", "prompts/list", js("{}")));
}

TEST(ListCache, InvalidatesOneMethodInEverySession) {
  Fixture f;
  const auto pub = reply(R"({"ttlMs":60000})");
  const auto priv = reply(R"({"ttlMs":60000,"cacheScope":"private"})");
  ASSERT_TRUE(f.cache.put("s1", "tools/list", json::Value(), pub));
  // The cursor gives this page a different digest, so invalidation has to match the method
  // whatever the params.
  ASSERT_TRUE(f.cache.put("s1", "tools/list", js(R"({"cursor":"2"})"), priv));
  ASSERT_TRUE(f.cache.put("s2", "tools/list", json::Value(), priv));
  // A session whose name holds the method is no reason to drop other methods.
  ASSERT_TRUE(f.cache.put("x:tools/list:y", "prompts/list", json::Value(), priv));
  ASSERT_TRUE(f.cache.put("s1", "prompts/list", json::Value(), pub));
  f.cache.invalidate_method("tools/list");
  // Five entries went in and three were for tools/list: one public, one private to s1 and one
  // private to s2.
  EXPECT_EQ(f.cache.size(), 2u);
  EXPECT_FALSE(f.cache.get("s1", "tools/list", json::Value()));
  EXPECT_FALSE(f.cache.get("s2", "tools/list", json::Value()));
  // s9 stored nothing, so this hit comes from the public entry.
  EXPECT_TRUE(f.cache.get("s9", "prompts/list", json::Value()));
  EXPECT_TRUE(f.cache.get("x:tools/list:y", "prompts/list", json::Value()));
}

TEST(ListCache, BoundedByCapacity) {
  Fixture f;  // room for 8
  for (int i = 0; i < 8; ++i) {
    // Lifetimes rise from 10000 ms for "0" to 17000 ms for "7", so the order of expiry is known.
    const std::string result = R"({"ttlMs":)" + std::to_string(10000 + i * 1000) + "}";
    ASSERT_TRUE(f.cache.put("s", "resources/read", json::Value{{"uri", std::to_string(i)}}, reply(result)));
  }
  // Full of live entries: the one closest to expiring makes room.
  ASSERT_TRUE(f.cache.put("s", "resources/read", json::Value{{"uri", "new"}}, reply(R"({"ttlMs":60000})")));
  EXPECT_EQ(f.cache.size(), 8u);
  // The clock has not moved yet, so "0" is missing through eviction, not expiry.
  EXPECT_FALSE(f.cache.get("s", "resources/read", json::Value{{"uri", "0"}}));
  EXPECT_TRUE(f.cache.get("s", "resources/read", json::Value{{"uri", "1"}}));
  // Replacing a key needs no room; expired entries go when a reply is stored.
  ASSERT_TRUE(f.cache.put("s", "resources/read", json::Value{{"uri", "1"}}, reply(R"({"ttlMs":60000})")));
  EXPECT_EQ(f.cache.size(), 8u);
  // Entries "2" to "7" had 12000 to 17000 ms and are now past due. "1" survives only because its
  // replacement raised its lifetime from 11000 to 60000 ms.
  f.clock->advance(milliseconds(20000));
  ASSERT_TRUE(f.cache.put("s", "tools/list", json::Value(), reply(R"({"ttlMs":60000})")));
  // Eight entries less six expired, plus the new one. No lookup touched the expired keys, so the
  // put itself removed them.
  EXPECT_EQ(f.cache.size(), 3u);  // "1", "new" and tools/list
}

}  // namespace
}  // namespace zentu::mcp::list_cache
