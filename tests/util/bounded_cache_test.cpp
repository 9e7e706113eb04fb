/*
 * Checks expiry, eviction and the per-entry read-modify-write calls of the cache. The expiry tests
 * share a fake clock with the cache, so time passes only through advance() and the exact second of
 * expiry can be tested without sleeping. The other tests pass no clock, as no limit in them
 * depends on time.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/bounded_cache.hpp"

using namespace std::chrono_literals;
using zentu::util::BoundedCache;
using zentu::util::CacheLimits;
using zentu::util::FakeClock;

TEST(BoundedCache, TimeToLiveIsRenewedByWritesOnly) {
  auto clock = std::make_shared<FakeClock>();
  BoundedCache<std::string, int> c(CacheLimits{0, 60s, std::nullopt}, clock);
  c.insert("k", 1);
  clock->advance(59s);
  EXPECT_EQ(c.get("k"), 1);  // a read does not renew
  // 59 s + 1 s brings the age to exactly 60 s: an entry is gone once its age equals the limit.
  clock->advance(1s);
  EXPECT_EQ(c.get("k"), std::nullopt);
  c.insert("k", 2);
  clock->advance(30s);
  c.insert("k", 3);  // a write does
  // This is 89 s after the write of 2, so the value survives only because the write of 3 restarted
  // the 60 s.
  clock->advance(59s);
  EXPECT_EQ(c.get("k"), 3);
}

TEST(BoundedCache, TimeToIdleIsRenewedByReads) {
  auto clock = std::make_shared<FakeClock>();
  BoundedCache<std::string, int> c(CacheLimits{0, std::nullopt, 600s}, clock);
  c.insert("k", 1);
  // Five reads 599 s apart span 2995 s, so each read has to restart the idle time.
  for (int i = 0; i < 5; ++i) {
    clock->advance(599s);
    EXPECT_EQ(c.get("k"), 1);
  }
  clock->advance(600s);
  EXPECT_EQ(c.get("k"), std::nullopt);
  EXPECT_EQ(c.size(), 0u);
}

TEST(BoundedCache, CapacityDropsLeastRecentlyUsed) {
  BoundedCache<int, int> c(CacheLimits{3, std::nullopt, std::nullopt});
  c.insert(1, 1);
  c.insert(2, 2);
  c.insert(3, 3);
  EXPECT_EQ(c.get(1), 1);  // 2 is now the least recently used
  c.insert(4, 4);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.contains(2));
  EXPECT_TRUE(c.contains(1));
  EXPECT_TRUE(c.contains(4));
}

TEST(BoundedCache, UpdateIsAtomicPerEntry) {
  BoundedCache<std::string, std::uint64_t> c(CacheLimits{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // 8 threads × 1000 increments give 8000; a lost update would leave less.
      for (int i = 0; i < 1000; ++i) c.update("s", [](std::optional<std::uint64_t> v) { return v.value_or(0) + 1; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.get("s"), 8000u);
  // Returning an empty optional removes the entry.
  c.update("s", [](auto) { return std::optional<std::uint64_t>(); });
  EXPECT_FALSE(c.contains("s"));
}

TEST(BoundedCache, GetOrInsertMakesOnce) {
  BoundedCache<std::string, std::shared_ptr<int>> c(CacheLimits{10, std::nullopt, std::nullopt});
  int made = 0;
  auto a = c.get_or_insert_with("k", [&] {
    ++made;
    return std::make_shared<int>(7);
  });
  auto b = c.get_or_insert_with("k", [&] {
    ++made;
    return std::make_shared<int>(8);
  });
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
}
