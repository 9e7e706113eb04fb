#include "cache/write_behind.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace zentu::cache::store {
namespace {

using entry::Entry;
using test::TempDir;
using WriteResult = util::Result<void, StoreError>;

constexpr util::Duration kDay = util::Duration::from_secs(86400);

Entry make_entry(std::string key, std::string sse = "data: {\"x\":1}\n\n") {
  return Entry{std::move(key), std::move(sse), "gpt-test", 1'700'000'000};
}

LocalStore open_ok(const std::string& path, bool compress = true) {
  auto s = LocalStore::open(path, kDay, compress);
  if (!s) ADD_FAILURE() << s.error().to_string();
  return std::move(s).value();
}

// Holds the writer thread inside a callback until released, so entries
// handed in meanwhile stay queued.
class Gate {
 public:
  WriteDone blocker() {
    return [this](const WriteResult&) {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    };
  }
  void wait_entered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  void release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Opens the gate when the test leaves, even on a failed assertion, before
// the writer (declared earlier) is stopped.
struct ReleaseOnExit {
  Gate& gate;
  ~ReleaseOnExit() { gate.release(); }
};

// What one callback was told, and where.
struct Told {
  std::atomic<int> calls{0};
  std::atomic<bool> ok{false};
  std::thread::id thread;
  WriteDone record() {
    return [this](const WriteResult& r) {
      thread = std::this_thread::get_id();
      ok = r.has_value();
      ++calls;
    };
  }
};

std::optional<Entry> direct(const LocalStore& s, const std::string& key) {
  auto got = s.get(key);
  EXPECT_TRUE(got) << got.error().to_string();
  return got ? *got : std::nullopt;
}

std::optional<Entry> through(const Store& s, const std::string& key) {
  auto got = s.get(key);
  EXPECT_TRUE(got) << got.error().to_string();
  return got ? *got : std::nullopt;
}

std::size_t last_txn_id(const LocalStore& s) {
  MDB_envinfo info;
  mdb_env_info(s.database()->env, &info);
  return info.me_last_txnid;
}

// A write held back by the writer is read through the store and every copy
// of it (made before or after enabling), but is not in the database yet;
// after flush it is, and its callback ran on the writer thread.
TEST(WriteBehind, ReadYourWriteWhilePendingAndAfterFlush) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Gate gate;
  Told told;
  Store s(local);
  Store earlier = s;
  s.enable_write_behind();
  Store later = s;
  ReleaseOnExit release{gate};

  s.put_behind(make_entry("blocker"), gate.blocker());
  gate.wait_entered();
  later.put_behind(make_entry("k", "one"), told.record());

  for (const Store* view : {&s, &earlier, &later}) EXPECT_EQ(through(*view, "k"), make_entry("k", "one"));
  EXPECT_FALSE(direct(local, "k"));
  EXPECT_EQ(told.calls, 0);

  gate.release();
  earlier.flush();
  EXPECT_EQ(told.calls, 1);
  EXPECT_TRUE(told.ok);
  EXPECT_NE(told.thread, std::this_thread::get_id());
  EXPECT_EQ(direct(local, "k"), make_entry("k", "one"));
  EXPECT_EQ(through(s, "k"), make_entry("k", "one"));
}

// Everything queued while the writer was busy goes in with one transaction.
TEST(WriteBehind, QueuedEntriesAreCommittedInOneTransaction) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Gate gate;
  std::atomic<int> ok{0}, failed{0};
  WriteBehind w(local);
  ReleaseOnExit release{gate};

  w.enqueue(make_entry("blocker"), gate.blocker());
  gate.wait_entered();
  const std::size_t before = last_txn_id(local);
  constexpr int kEntries = 500;
  for (int i = 0; i < kEntries; ++i)
    w.enqueue(make_entry("k" + std::to_string(i), "data: " + std::to_string(i) + "\n\n"),
              [&](const WriteResult& r) { ++(r ? ok : failed); });
  EXPECT_EQ(w.queued(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(w.pending_keys(), static_cast<std::size_t>(kEntries));

  gate.release();
  w.flush();
  EXPECT_EQ(ok, kEntries);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(last_txn_id(local), before + 1);
  EXPECT_EQ(w.pending_keys(), 0u);
  auto n = local.count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<std::uint64_t>(kEntries) + 1);
  EXPECT_EQ(direct(local, "k499"), make_entry("k499", "data: 499\n\n"));
}

// v1 is taken by the writer, which then waits for the database's write
// lock; v2 for the same key is handed in meanwhile. Committing v1 must not
// drop v2 from memory, and v2 ends up in the database.
TEST(WriteBehind, NewerEntryHandedInDuringAWriteWins) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Gate gate;
  Told v2_told;
  WriteBehind w(local);
  ReleaseOnExit release{gate};

  MDB_txn* lock = nullptr;
  ASSERT_EQ(mdb_txn_begin(local.database()->env, nullptr, 0, &lock), 0);
  w.enqueue(make_entry("k", "v1"), gate.blocker());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.queued() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(w.queued(), 0u) << "the writer never took v1";
  w.enqueue(make_entry("k", "v2"), v2_told.record());
  mdb_txn_abort(lock);

  // v1's callback runs after its round: v1 is committed, v2 still queued.
  gate.wait_entered();
  EXPECT_EQ(direct(local, "k"), make_entry("k", "v1"));
  auto pending = w.pending("k");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, make_entry("k", "v2"));

  gate.release();
  w.flush();
  EXPECT_TRUE(v2_told.ok);
  EXPECT_EQ(direct(local, "k"), make_entry("k", "v2"));
  EXPECT_FALSE(w.pending("k"));
}

// A synchronous put must not be overwritten later by an older entry that
// was still queued for the same key.
TEST(WriteBehind, PutAfterAQueuedEntryForTheSameKeyStaysNewest) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Gate gate;
  Told queued_told;
  Store s(local);
  s.enable_write_behind();
  ReleaseOnExit release{gate};

  s.put_behind(make_entry("blocker"), gate.blocker());
  gate.wait_entered();
  s.put_behind(make_entry("k", "old"), queued_told.record());
  ASSERT_TRUE(s.put(make_entry("k", "new")));
  // Written before put returned, together with what was queued before it.
  EXPECT_EQ(direct(local, "k"), make_entry("k", "new"));
  EXPECT_EQ(queued_told.calls, 1);

  gate.release();
  s.flush();
  EXPECT_EQ(direct(local, "k"), make_entry("k", "new"));
  EXPECT_EQ(through(s, "k"), make_entry("k", "new"));
}

// With the queue at its bound, the caller writes what is queued and its own
// entry before returning, and the callbacks run in the caller.
TEST(WriteBehind, FullQueueWritesInTheCaller) {
  struct Case {
    const char* name;
    WriteBehindLimits limits;
  } cases[] = {
      {"entry bound", {.max_entries = 1, .max_bytes = kMaxQueuedBytes}},
      {"byte bound", {.max_entries = kMaxQueuedEntries, .max_bytes = 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LocalStore local = open_ok(dir.file("c.db"));
    Gate gate;
    Told queued, full;
    Store s(local);
    s.enable_write_behind(c.limits);
    ReleaseOnExit release{gate};

    s.put_behind(make_entry("blocker"), gate.blocker());
    gate.wait_entered();
    s.put_behind(make_entry("queued", "data: queued\n\n"), queued.record());
    EXPECT_FALSE(direct(local, "queued"));
    s.put_behind(make_entry("full"), full.record());

    // Both written by now, without a flush and with the writer still held.
    EXPECT_EQ(direct(local, "queued"), make_entry("queued", "data: queued\n\n"));
    EXPECT_EQ(direct(local, "full"), make_entry("full"));
    EXPECT_EQ(queued.calls, 1);
    EXPECT_EQ(full.calls, 1);
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(queued.thread, std::this_thread::get_id());
    EXPECT_EQ(full.thread, std::this_thread::get_id());
  }
}

// queue_behind never writes in the caller: with the queue full it hands the
// entry and its callback back untouched, for the caller to write elsewhere.
TEST(WriteBehind, QueueBehindGivesTheEntryBackWhenFull) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Gate gate;
  Told queued, refused;
  Store s(local);
  Entry none = make_entry("none");
  WriteDone none_done = refused.record();
  EXPECT_FALSE(s.queue_behind(none, none_done)) << "no writer yet";
  s.enable_write_behind({.max_entries = 1, .max_bytes = kMaxQueuedBytes});
  ReleaseOnExit release{gate};

  s.put_behind(make_entry("blocker"), gate.blocker());
  gate.wait_entered();
  Entry first = make_entry("queued");
  WriteDone first_done = queued.record();
  EXPECT_TRUE(s.queue_behind(first, first_done));
  Entry second = make_entry("second");
  WriteDone second_done = refused.record();
  EXPECT_FALSE(s.queue_behind(second, second_done));
  EXPECT_EQ(second, make_entry("second"));
  EXPECT_TRUE(second_done);
  EXPECT_FALSE(direct(local, "second"));
  EXPECT_EQ(through(s, "queued"), make_entry("queued"));
  gate.release();
  s.flush();
  EXPECT_EQ(queued.calls, 1);
  EXPECT_EQ(refused.calls, 0);
}

// Dropping the last copy of the store writes everything still queued and
// closes the file, so it can be opened again at once.
TEST(WriteBehind, LastCopyGoneWritesTheQueueAndClosesTheFile) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  constexpr int kEntries = 50;
  {
    Gate gate;
    std::optional<Store> s(open_ok(path));
    s->enable_write_behind();
    ReleaseOnExit release{gate};
    s->put_behind(make_entry("blocker"), gate.blocker());
    gate.wait_entered();
    for (int i = 0; i < kEntries; ++i) s->put_behind(make_entry("k" + std::to_string(i)), nullptr);
    gate.release();
    s.reset();
  }
  LocalStore reopened = open_ok(path);
  auto n = reopened.count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<std::uint64_t>(kEntries) + 1);
  EXPECT_EQ(direct(reopened, "k49"), make_entry("k49"));
}

// A callback that holds the last copy of the store drops it on the writer
// thread itself; the writer must finish on its own rather than wait for
// itself.
TEST(WriteBehind, LastCopyDroppedByACallbackOnTheWriterThread) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  Gate gate;
  ReleaseOnExit release{gate};
  std::atomic<bool> told{false};
  {
    Store s(open_ok(path));
    s.enable_write_behind();
    s.put_behind(make_entry("blocker"), gate.blocker());
    gate.wait_entered();
    auto keep = std::make_shared<Store>(s);
    s.put_behind(make_entry("k"), [keep, &told](const WriteResult&) mutable {
      keep.reset();
      told = true;
    });
  }
  gate.release();
  // The file lock goes with the writer; wait for it to let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<LocalStore> reopened;
  while (!reopened && std::chrono::steady_clock::now() < deadline) {
    auto r = LocalStore::open(path, kDay, true);
    if (r) reopened.emplace(std::move(r).value());
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(told);
  EXPECT_EQ(direct(*reopened, "k"), make_entry("k"));
}

// A callback that throws must not stop the writer.
TEST(WriteBehind, ThrowingCallbackDoesNotStopTheWriter) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Told after;
  WriteBehind w(local);
  w.enqueue(make_entry("a"), [](const WriteResult&) { throw std::runtime_error("boom"); });
  w.flush();
  w.enqueue(make_entry("b"), after.record());
  w.flush();
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(direct(local, "b"), make_entry("b"));
}

// A failed write is reported to its callback and leaves memory too.
TEST(WriteBehind, FailedWriteIsReportedAndNotKeptPending) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Told bad, good;
  Store s(local);
  s.enable_write_behind();
  s.put_behind(make_entry(std::string(600, 'k')), bad.record());  // longer than the table's keys may be
  s.put_behind(make_entry("good"), good.record());
  s.flush();
  EXPECT_EQ(bad.calls, 1);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(good.ok);
  EXPECT_FALSE(through(s, std::string(600, 'k')));
}

TEST(WriteBehind, WithoutTheWriterPutBehindWritesAtOnce) {
  TempDir dir;
  LocalStore local = open_ok(dir.file("c.db"));
  Told told;
  Store s(local);
  EXPECT_FALSE(s.writes_behind());
  s.put_behind(make_entry("k"), told.record());
  EXPECT_EQ(told.calls, 1);
  EXPECT_EQ(told.thread, std::this_thread::get_id());
  EXPECT_EQ(direct(local, "k"), make_entry("k"));
  s.flush();  // nothing to wait for
}

// put_many: one result per entry; an entry that cannot be encoded or stored
// fails alone; the stored bytes are what put would have stored.
TEST(LocalStorePutMany, PerEntryResultsAndTheSameEncodingAsPut) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "zstd" : "plain");
    TempDir dir;
    const std::string sse(4096, 'a');  // long enough to be compressed
    const std::vector<Entry> entries = {
        make_entry("a", sse),
        make_entry("bad-model", sse),
        make_entry(std::string(600, 'k'), sse),
        make_entry("a", "data: later wins\n\n"),
        make_entry("b", sse),
    };
    {
      LocalStore many = open_ok(dir.file("many.db"), compress);
      std::vector<Entry> batch = entries;
      batch[1].model = "\xff";  // not UTF-8: cannot be written as JSON

      const auto results = many.put_many(batch);
      ASSERT_EQ(results.size(), batch.size());
      EXPECT_TRUE(results[0]);
      ASSERT_FALSE(results[1]);
      EXPECT_EQ(results[1].error().kind(), StoreError::Kind::Corrupt);
      ASSERT_FALSE(results[2]);
      EXPECT_EQ(results[2].error().kind(), StoreError::Kind::Storage);
      EXPECT_TRUE(results[3]);
      EXPECT_TRUE(results[4]);

      EXPECT_EQ(direct(many, "a"), entries[3]);
      EXPECT_EQ(direct(many, "b"), entries[4]);
      auto n = many.count();
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 2u);
      EXPECT_TRUE(many.put_many(std::span<const Entry>()).empty());
    }
    {
      LocalStore single = open_ok(dir.file("single.db"), compress);
      ASSERT_TRUE(single.put(entries[4]));
    }
    const auto raw_many = test::read_raw(dir.file("many.db"), "b");
    const auto raw_single = test::read_raw(dir.file("single.db"), "b");
    ASSERT_TRUE(raw_many && raw_single);
    // Same bytes after the expiry prefix, and an expiry a day out in both.
    EXPECT_EQ(raw_many->substr(8), raw_single->substr(8));
    const auto expiry = [](const std::string& raw) {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
      return static_cast<std::int64_t>(v);
    };
    EXPECT_LT(std::llabs(expiry(*raw_many) - expiry(*raw_single)), 60'000'000'000LL);
  }
}

// The same contract over Redis, with a private redis-server.
class RedisWriteBehind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::RedisServer::available()) server_ = std::make_unique<test::RedisServer>();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(server_ && server_->running()) << "redis-server did not start";
    server_->run({"FLUSHALL"});
  }
  redis_store::RedisStore backend() {
    auto s = redis_store::RedisStore::create(server_->url(), util::Duration::from_secs(60));
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(s).value();
  }
  static std::unique_ptr<test::RedisServer> server_;
};
std::unique_ptr<test::RedisServer> RedisWriteBehind::server_;

TEST_F(RedisWriteBehind, ReadYourWriteAndEverythingWrittenByFlush) {
  auto redis = backend();
  Gate gate;
  Told told;
  Store s(redis);
  s.enable_write_behind();
  ReleaseOnExit release{gate};

  s.put_behind(make_entry("blocker"), gate.blocker());
  gate.wait_entered();
  constexpr int kEntries = 20;
  for (int i = 0; i < kEntries; ++i) s.put_behind(make_entry("k" + std::to_string(i)), nullptr);
  s.put_behind(make_entry("k", "one"), told.record());
  EXPECT_EQ(through(s, "k"), make_entry("k", "one"));
  auto direct_get = redis.get("k");
  ASSERT_TRUE(direct_get);
  EXPECT_FALSE(*direct_get);

  gate.release();
  s.flush();
  EXPECT_TRUE(told.ok);
  EXPECT_NE(told.thread, std::this_thread::get_id());
  direct_get = redis.get("k");
  ASSERT_TRUE(direct_get);
  EXPECT_EQ(*direct_get, make_entry("k", "one"));
  auto n = s.count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<std::uint64_t>(kEntries) + 2);
}

}  // namespace
}  // namespace zentu::cache::store
