/*
 * Checks the removal of expired cache rows, first by calling `sweep_stale` with a chosen time,
 * then through the background worker that runs it at an interval. Rows are seeded as raw bytes
 * before the store is opened, so that corrupt and old forms can be included. The worker stops when
 * its handle goes out of scope, and the tests read the captured log only after that.
 */
#include "cache/eviction.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store_fixture.hpp"
#include "support/log_capture.hpp"
#include "telemetry/log.hpp"

namespace zentu::cache::eviction {
namespace {

using test::prefix;
using test::TempDir;

constexpr util::Duration kDay = util::Duration::from_secs(86400);

// Uses ADD_FAILURE because the ASSERT macros work only in functions that return void. The default
// TTL is not zero, since a store without TTL gets no worker.
store::LocalStore open_ok(const std::string& path, util::Duration ttl = kDay) {
  auto s = store::LocalStore::open(path, ttl, true);
  if (!s) ADD_FAILURE() << s.error().to_string();
  return std::move(s).value();
}

TEST(SweepStale, RemovesOnlyExpiredPrefixedRows) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  const std::int64_t now = 1'000'000;
  test::seed_raw(path, {
                           {"a-expired", prefix(now - 1) + "{\"x\":1}"},
                           {"b-expired-corrupt", prefix(5) + "garbage"},
                           {"c-expired-bare", prefix(7)},
                           {"d-at-now", prefix(now) + "{}"},
                           {"e-future", prefix(now + 1) + "{}"},
                           {"f-zero", prefix(0) + "{}"},
                           {"g-negative", prefix(-5) + "{}"},
                           {"h-plain", "{\"Key\":\"old\"}"},
                           {"i-short", std::string(5, '\x01')},
                           {"j-empty", ""},
                           {"k-expired", prefix(1) + "z"},
                       });
  {
    auto s = open_ok(path);
    // Four of the eleven rows have an expiry above zero and below now: a, b, c and k. Their
    // payload plays no part, so garbage and a bare prefix go as well. A row expiring exactly at
    // now stays, as do those with an expiry of zero or less and those without a readable prefix.
    auto removed = sweep_stale(*s.database(), now);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, 4u);
    EXPECT_EQ(*s.count(), 7u);
    // A second sweep at the same time must find nothing left to remove.
    auto again = sweep_stale(*s.database(), now);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
  for (const char* gone : {"a-expired", "b-expired-corrupt", "c-expired-bare", "k-expired"})
    EXPECT_FALSE(test::read_raw(path, gone)) << gone;
  for (const char* kept : {"d-at-now", "e-future", "f-zero", "g-negative", "h-plain", "i-short", "j-empty"})
    EXPECT_TRUE(test::read_raw(path, kept)) << kept;
  // Before the epoch nothing is expired.
  test::seed_raw(dir.file("d.db"), {{"x", prefix(1) + "{}"}});
  auto d = open_ok(dir.file("d.db"));
  EXPECT_EQ(*sweep_stale(*d.database(), 0), 0u);
}

TEST(SweepStale, EmptyTableSweepsToZero) {
  TempDir dir;
  auto s = open_ok(dir.file("c.db"));
  // At the latest possible time an empty table still gives a count of 0, not an error.
  auto removed = sweep_stale(*s.database(), INT64_MAX);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
}

TEST(EvictionWorker, NotStartedForZeroTtlOrInterval) {
  TempDir dir;
  // Either a zero TTL or a zero interval is enough to get a handle that is not running; the Redis
  // store follows the same TTL rule.
  EXPECT_FALSE(
      start_eviction_worker(store::Store(open_ok(dir.file("a.db"), util::Duration{})), util::Duration::from_secs(1))
          .running());
  EXPECT_FALSE(start_eviction_worker(store::Store(open_ok(dir.file("b.db"))), util::Duration{}).running());
  auto redis = redis_store::RedisStore::create("redis://127.0.0.1:1", util::Duration{});
  ASSERT_TRUE(redis);
  EXPECT_FALSE(start_eviction_worker(store::Store(*redis), util::Duration::from_secs(1)).running());
}

TEST(EvictionWorker, RedisWorkerRunsAndItsTicksDoNothing) {
  // Nothing listens on port 1: a tick that tried to reach the server would fail.
  auto redis = redis_store::RedisStore::create("redis://127.0.0.1:1", util::Duration::from_secs(5));
  ASSERT_TRUE(redis);
  ::zentu::test::LogCapture logs("trace");
  {
    // With a tick each millisecond, the 30 ms sleep leaves time for many of them. The handle is
    // gone before the log is read, so no tick can come later.
    auto w = start_eviction_worker(store::Store(*redis), util::Duration::from_millis(1));
    EXPECT_TRUE(w.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Capture is at trace level, so even the least important message from a tick would count.
  EXPECT_EQ(logs.events().size(), 0u);
}

TEST(EvictionWorker, FirstSweepRunsAtOnceAndLogs) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  // Two rows are expired and the plain one never is, so the count has to drop from 3 to 1.
  test::seed_raw(path, {{"old", prefix(1) + "{}"}, {"old2", prefix(2) + "{}"}, {"plain", "{}"}});
  auto s = open_ok(path);

  ::zentu::test::LogCapture logs("zentu_proxy::cache=debug");
  {
    // An hour-long interval: only the first, immediate tick can do the work.
    auto w = start_eviction_worker(store::Store(s), util::Duration::from_secs(3600));
    ASSERT_TRUE(w.running());
    // Bounds the wait, so that a worker that never sweeps fails the check below instead of hanging
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (*s.count() != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*s.count(), 1u);
  }  // the handle stops and joins the thread without waiting out the hour
  // Read after the join: the count can reach 1 before the worker has written its message.
  const auto events = logs.events();
  // One message covers the whole sweep, with the number of rows in it, rather than one for each
  // row.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].line.find("swept stale cache entries"), std::string::npos) << events[0].line;
  EXPECT_NE(events[0].line.find("evicted=2"), std::string::npos) << events[0].line;
}

}  // namespace
}  // namespace zentu::cache::eviction
