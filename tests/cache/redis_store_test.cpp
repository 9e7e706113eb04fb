/*
 * Exercises the Redis-backed cache store in two groups. The fixture tests run against a private
 * redis-server and often use its run() to plant values or inspect them behind the store's back,
 * which pins down the key prefix, value format, expiry and database number. The plain tests need
 * no redis-server: they cover URL parsing, a port nobody listens on and a server that never
 * replies. Creating a store only parses the URL, so connection trouble surfaces in get, put and
 * count.
 */
#include "cache/redis_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "store_fixture.hpp"
#include "support/silent_server.hpp"

namespace zentu::cache::redis_store {
namespace {

using entry::Entry;
using store::StoreError;

// The last field is a constant, so two calls with the same arguments compare equal as whole
// entries.
Entry make_entry(std::string key, std::string sse = "data: [DONE]\n\n") {
  return Entry{std::move(key), std::move(sse), "claude-test", 1'700'000'123};
}

// One server for the suite: starting redis-server per test costs more than
// the tests themselves. Each test flushes it first.
class RedisStoreTest : public ::testing::Test {
 protected:
  // Leaves server_ null when the binary is missing, so that SetUp can skip each test instead of
  // the suite failing.
  static void SetUpTestSuite() {
    if (!test::RedisServer::available()) return;
    server_ = std::make_unique<test::RedisServer>();
  }
  // Destroying the object stops the server process and reaps it.
  static void TearDownTestSuite() { server_.reset(); }
  // Availability is tested first: a machine without redis-server skips, while an installed server
  // that did not start is a failure.
  void SetUp() override {
    if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(server_ && server_->running()) << "redis-server did not start";
    // FLUSHALL empties every database, not only number 0, so the entry one test writes to database
    // 3 goes too.
    server_->run({"FLUSHALL"});
  }
  RedisStore store(util::Duration ttl) {
    auto s = RedisStore::create(server_->url(), ttl);
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(s).value();
  }
  // Static because googletest builds a new fixture object for each test.
  static std::unique_ptr<test::RedisServer> server_;
};
std::unique_ptr<test::RedisServer> RedisStoreTest::server_;

TEST_F(RedisStoreTest, GetPutCountLikeTheFileStore) {
  store::Store s(store(util::Duration::from_secs(60)));
  // The outer result tells success from error and the inner optional tells hit from miss, so an
  // absent key is a success holding nothing.
  auto miss = s.get("never");
  ASSERT_TRUE(miss) << miss.error().to_string();
  EXPECT_FALSE(miss->has_value());
  auto c0 = s.count();
  ASSERT_TRUE(c0);
  EXPECT_EQ(*c0, 0u);

  ASSERT_TRUE(s.put(make_entry("k", "one")));
  // The second put replaces the first, which is why the count stays at 1.
  ASSERT_TRUE(s.put(make_entry("k", "two")));
  auto c1 = s.count();
  ASSERT_TRUE(c1);
  EXPECT_EQ(*c1, 1u);
  auto got = s.get("k");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, make_entry("k", "two"));
}

TEST_F(RedisStoreTest, ValueIsThePlainJsonUnderThePrefixedKey) {
  auto s = store(util::Duration::from_secs(60));
  const Entry e = make_entry("cache:t:s:m:abc");
  ASSERT_TRUE(s.put(e));
  // The store's prefix goes in front of the whole key, even one that already begins with "cache:".
  // The value is bare JSON although a TTL is set, since Redis itself keeps the expiry.
  EXPECT_EQ(server_->run({"GET", "zentu:cache:cache:t:s:m:abc"}), *entry::to_json(e));
}

TEST_F(RedisStoreTest, TtlBecomesWholeSeconds) {
  // Fractions are cut, so 1500 ms gives 1 second, but 200 ms is raised to 1 because zero means no
  // expiry. The rows write the same key in turn, so the last one also shows that a plain SET
  // clears the 120 seconds left by the row before.
  struct Case {
    util::Duration ttl;
    const char* expected_ttl;  // reply of TTL: -1 means no expiry
  } cases[] = {
      {util::Duration::from_millis(1500), "1"},
      {util::Duration::from_millis(200), "1"},  // under a second but not zero: one second
      {util::Duration::from_secs(120), "120"},
      {util::Duration{}, "-1"},  // SET: never expires
  };
  for (const auto& c : cases) {
    auto s = store(c.ttl);
    ASSERT_TRUE(s.put(make_entry("t"))) << c.expected_ttl;
    EXPECT_EQ(server_->run({"TTL", "zentu:cache:t"}), c.expected_ttl);
  }
}

TEST_F(RedisStoreTest, CountsEveryKeyUnderThePrefixOnly) {
  auto s = store(util::Duration::from_secs(60));
  ASSERT_TRUE(s.put(make_entry("a")));
  // The value is not a valid entry and still counts, because counting looks at key names and not
  // at contents.
  server_->run({"SET", "zentu:cache:from-another-proxy", "x"});
  server_->run({"SET", "unrelated", "x"});
  auto c = s.count();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 2u);
}

TEST_F(RedisStoreTest, ValueThatIsNotAnEntryIsCorrupt) {
  auto s = store(util::Duration::from_secs(60));
  server_->run({"SET", "zentu:cache:bad", "not json"});
  auto got = s.get("bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StoreError::Kind::Corrupt);

  // GET on a list is refused by the server itself, so the kind is Redis; the bad text above was
  // read without trouble and failed only in parsing.
  server_->run({"RPUSH", "zentu:cache:list", "x"});
  auto wrong = s.get("list");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StoreError::Kind::Redis);
}

TEST_F(RedisStoreTest, SelectsTheDatabaseNamedInTheUrl) {
  auto s = RedisStore::create(server_->url() + "/3", util::Duration::from_secs(60));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->put(make_entry("db3")));
  // run() opens its own connection and selects no database, so it looks in number 0.
  EXPECT_EQ(server_->run({"EXISTS", "zentu:cache:db3"}), "0");  // not in database 0
  auto got = s->get("db3");
  ASSERT_TRUE(got && got->has_value());
}

TEST(RedisStore, ServerDownFailsEachOperationNotCreate) {
  const auto port = test::free_loopback_port();  // nothing listens there
  auto s = RedisStore::create("redis://127.0.0.1:" + std::to_string(port), util::Duration::from_secs(5));
  ASSERT_TRUE(s);
  auto g = s->get("k");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), StoreError::Kind::Redis);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(g.error().to_string().rfind("cache: redis error: ", 0), 0u);
  EXPECT_FALSE(s->put(make_entry("k")));
  EXPECT_FALSE(s->count());
}

// A server that takes the connection and never answers: each operation
// gives up after the store's time-out with a Redis error instead of holding
// its thread for good.
TEST(RedisStore, SilentServerTimesOut) {
  ::zentu::test::SilentServer silent;
  // The 5 seconds here are the lifetime of entries; the time-out is separate, 3000 ms according to
  // the message checked below.
  auto s = RedisStore::create("redis://127.0.0.1:" + std::to_string(silent.port()), util::Duration::from_secs(5));
  ASSERT_TRUE(s);
  const auto start = std::chrono::steady_clock::now();
  auto g = s->get("k");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), StoreError::Kind::Redis);
  EXPECT_NE(g.error().to_string().find("timed out after 3000 ms"), std::string::npos) << g.error().to_string();
  // Generous: it must end, not be quick.
  EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST(RedisStore, UrlParsing) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"redis://127.0.0.1:6379", true}, {"redis://localhost", true},      {"redis://:secret@[::1]:7000/2", true},
      {"unix:///run/redis.sock", true}, {"http://127.0.0.1:6379", false}, {"redis://", false},
      {"redis://h:99999", false},       {"redis://h/notanumber", false},  {"not a url", false},
  };
  // No connection is made, so the hosts in the accepted rows need not exist.
  for (const auto& c : cases) {
    auto s = RedisStore::create(c.url, util::Duration{});
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.url;
    if (!s) {
      EXPECT_EQ(s.error().kind(), StoreError::Kind::Redis);
      EXPECT_EQ(s.error().to_string().find("secret"), std::string::npos);
    }
  }
  // The password is percent-decoded after the URL is split: %40 becomes @ without being taken for
  // the mark before the host. The brackets around the IPv6 address are not part of the host.
  auto s = RedisStore::create("redis://user:p%40ss@[::1]:7000/2", util::Duration{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings().host, "::1");
  EXPECT_EQ(s->settings().port, 7000);
  EXPECT_EQ(s->settings().username, "user");
  EXPECT_EQ(s->settings().password, "p@ss");
  EXPECT_EQ(s->settings().db, 2);
}

}  // namespace
}  // namespace zentu::cache::redis_store
