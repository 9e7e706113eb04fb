/*
 * Exercises the file-backed cache store: opening and locking the database file, the stored byte
 * format, expiry with background deletion, corrupt rows and sharing between threads. Several tests
 * go around the store and write or read raw rows with the fixture's LMDB helpers, which need the
 * file closed, so stores live in inner blocks or are opened after the seeding. Deletion runs
 * through a replaceable runner; tests make it immediate, hold it back or wait for the default
 * thread, depending on the order they need.
 */
#include "cache/store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "cache/encoding.hpp"
#include "store_fixture.hpp"

namespace zentu::cache::store {
namespace {

using entry::Entry;
using test::prefix;
using test::TempDir;

// Long enough that nothing written with it expires while a test runs.
constexpr util::Duration kDay = util::Duration::from_secs(86400);

Entry make_entry(std::string key, std::string sse = "data: {\"x\":1}\n\n") {
  return Entry{std::move(key), std::move(sse), "gpt-test", 1'700'000'000};
}

// An open that fails is reported here with its text, so callers can use the store directly.
LocalStore open_ok(const std::string& path, util::Duration ttl = kDay, bool compress = true) {
  auto s = LocalStore::open(path, ttl, compress);
  if (!s) ADD_FAILURE() << s.error().to_string();
  return std::move(s).value();
}

// Runs background deletes at once, on the calling thread.
void run_inline(const LocalStore& s) {
  // With this runner a get that schedules a delete has finished it on return, so the next count
  // needs no waiting.
  s.set_background_runner([](std::function<void()> work) { work(); });
}

// An error yields the largest 64-bit value, which no test expects as a count.
std::uint64_t count_of(const LocalStore& s) {
  auto c = s.count();
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? *c : ~0ull;
}

// The display text names the failed step for people, while the debug text is the kind with its
// quoted detail. Redis is the one kind that reports no cause.
TEST(StoreError, DisplayTexts) {
  using K = StoreError::Kind;
  struct Case {
    K kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {K::Open, "cache: open db: x", "Open(\"x\")"},
      {K::Table, "cache: table: x", "Table(\"x\")"},
      {K::Transaction, "cache: transaction: x", "Transaction(\"x\")"},
      {K::Storage, "cache: storage: x", "Storage(\"x\")"},
      {K::Commit, "cache: commit: x", "Commit(\"x\")"},
      {K::Mkdir, "cache: mkdir: x", "Mkdir(\"x\")"},
      {K::Corrupt, "cache: corrupt entry: x", "Corrupt(\"x\")"},
      {K::Redis, "cache: redis error: x", "Redis(\"x\")"},
  };
  for (const auto& c : cases) {
    StoreError e(c.kind, "x");
    EXPECT_EQ(e.to_string(), c.display);
    EXPECT_EQ(e.debug_string(), c.debug);
    EXPECT_EQ(e.cause().has_value(), c.kind != K::Redis);
  }
}

TEST(LocalStoreOpen, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the scratch folder goes.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto s = LocalStore::open("bare.db", kDay, true);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "bare.db"));
    // Only directories are refused, so companion files that the database creates beside its own
    // are allowed.
    for (const auto& item : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(item.is_directory()) << item.path();
  }
  std::filesystem::current_path(old);
}

TEST(LocalStoreOpen, CreatesMissingParentDirectories) {
  TempDir dir;
  // Neither a nor a/b exists yet, so more than one level has to be made.
  auto s = LocalStore::open(dir.file("a/b/cache.db"), kDay, true);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "a/b/cache.db"));
}

TEST(LocalStoreOpen, ParentThatIsAFileFailsWithMkdir) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // open tries to use it as a directory.
  std::ofstream(dir.file("plain")) << "x";
  auto s = LocalStore::open(dir.file("plain/cache.db"), kDay, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), StoreError::Kind::Mkdir);
  EXPECT_EQ(s.error().to_string().rfind("cache: mkdir: ", 0), 0u);
}

TEST(LocalStoreOpen, ForeignFileFailsWithOpen) {
  TempDir dir;
  const std::string path = dir.file("foreign.db");
  {
    std::ofstream f(path);
    // This writes 44,000 bytes, far more than the header LMDB reads first, so the file is refused
    // for its content and not for being too short.
    for (int i = 0; i < 2000; ++i) f << "not a database at all\n";
  }
  auto s = LocalStore::open(path, kDay, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), StoreError::Kind::Open);
  EXPECT_EQ(s.error().to_string().rfind("cache: open db: ", 0), 0u) << s.error().to_string();
}

TEST(LocalStoreOpen, ReopenKeepsEntries) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    // The inner block closes the store before the file is opened again; a second open while it
    // lives would fail.
    auto s = open_ok(path);
    ASSERT_TRUE(s.put(make_entry("k1")));
    ASSERT_TRUE(s.put(make_entry("k2")));
  }
  auto s = open_ok(path);
  EXPECT_EQ(count_of(s), 2u);
  auto e = s.get("k2");
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ(**e, make_entry("k2"));
}

TEST(LocalStoreOpen, SecondOpenFailsWhileTheFirstIsAlive) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto first = open_ok(path);
  ASSERT_TRUE(first.put(make_entry("k")));

  // Another process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child answers through its exit code because a test failure recorded in it would never
  // reach the parent. Leaving with _exit skips exit handlers and destructors, so the objects
  // copied from the parent are not torn down twice.
  if (pid == 0) {
    auto s = LocalStore::open(path, kDay, true);
    ::_exit(s ? 10 : (s.error().kind() == StoreError::Kind::Open ? 0 : 11));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this comes before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: opened, 11: failed with another kind";

  // And a second open in this process.
  auto again = LocalStore::open(path, kDay, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StoreError::Kind::Open);

  // A clone keeps the file open; once every holder is gone it can be opened.
  {
    // Assigning another store to first drops its hold on the file, which leaves the clone as the
    // only holder. The open must still fail until the clone goes at the end of the block.
    LocalStore clone = first;
    first = open_ok(dir.file("other.db"));
    EXPECT_FALSE(LocalStore::open(path, kDay, true));
  }
  EXPECT_TRUE(LocalStore::open(path, kDay, true));
}

TEST(LocalStore, CountAndReplace) {
  TempDir dir;
  auto s = open_ok(dir.file("c.db"));
  EXPECT_EQ(count_of(s), 0u);
  auto miss = s.get("absent");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());

  ASSERT_TRUE(s.put(make_entry("k", "first")));
  ASSERT_TRUE(s.put(make_entry("k", "second")));
  EXPECT_EQ(count_of(s), 1u);
  auto got = s.get("k");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->raw_sse, "second");
}

TEST(LocalStore, RemoveIsQuietForAbsentKeys) {
  TempDir dir;
  auto s = open_ok(dir.file("c.db"));
  // Removing a key that was never stored is a success, so callers need not check for it first.
  EXPECT_TRUE(s.remove("nothing"));
  ASSERT_TRUE(s.put(make_entry("k")));
  EXPECT_TRUE(s.remove("k"));
  EXPECT_EQ(count_of(s), 0u);
}

TEST(LocalStore, StoredFormFollowsTtlAndCompression) {
  // A run of 3000 equal letters shrinks so well that the size limit in the compression row holds
  // with a wide margin.
  const Entry e = make_entry("k", std::string(3000, 'z'));
  const std::string json = *entry::to_json(e);
  // Each check receives the raw bytes from the file, since the store's own get would hide the
  // difference between the forms.
  struct Case {
    const char* name;
    util::Duration ttl;
    bool compress;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"zero ttl: plain JSON", util::Duration{}, true, [&](const std::string& v) { EXPECT_EQ(v, json); }},
      {"no compression: prefix + JSON", kDay, false,
       [&](const std::string& v) {
         // Eight bytes of expiry stand before the JSON. With a zero TTL the prefix is missing
         // altogether, as the first row shows.
         ASSERT_EQ(v.size(), 8 + json.size());
         EXPECT_EQ(v.substr(8), json);
         const auto now = encoding::unix_nanos();
         EXPECT_FALSE(encoding::is_dead(v, now));
         // The added time is 86,401 seconds in nanoseconds, one second more than the day's TTL, so
         // the entry must count as dead by then.
         EXPECT_TRUE(encoding::is_dead(v, now + 86'401'000'000'000));
       }},
      {"compression: prefix + frame", kDay, true,
       [&](const std::string& v) {
         // The compressed frame starts right after the eight-byte prefix, which itself stays
         // uncompressed so that expiry can be read without unpacking.
         EXPECT_EQ(v.substr(8, 4), std::string("\x28\xb5\x2f\xfd", 4));
         EXPECT_LT(v.size(), json.size() / 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.db");
    {
      auto s = open_ok(path, c.ttl, c.compress);
      ASSERT_TRUE(s.put(e));
      auto back = s.get("k");
      ASSERT_TRUE(back && back->has_value());
      EXPECT_EQ(**back, e);
    }
    // The store has closed at the end of the block above, as read_raw requires.
    auto raw = test::read_raw(path, "k");
    ASSERT_TRUE(raw);
    c.check(*raw);
  }
}

TEST(LocalStore, ExpiredEntryIsAMissAndGoesInTheBackground) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  const std::string json = *entry::to_json(make_entry("old"));
  // Expiries are Unix nanoseconds: 1 is long past and INT64_MAX is out of reach. Both rows hold
  // the JSON of "old", so for "live" only its presence is checked.
  test::seed_raw(path, {{"old", prefix(1) + json}, {"live", prefix(INT64_MAX) + json}});
  auto s = open_ok(path);  // default runner: a detached thread
  auto got = s.get("old");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The delete runs on another thread, so the count may still be 2 right after the miss. Polling
  // ends as soon as it drops to 1, and the deadline keeps a lost delete from hanging the test.
  while (count_of(s) != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(count_of(s), 1u);
  auto live = s.get("live");
  ASSERT_TRUE(live && live->has_value());
}

TEST(LocalStore, UnusableValuesAreMissesAndDeletedCorruptOnesStay) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  // The first two values are shorter than the eight-byte prefix, so they count as dead. "brace" is
  // read as plain JSON and does not parse, and "bad-frame" has an expiry still ahead but a frame
  // that cannot be unpacked.
  test::seed_raw(path, {{"short", "abc"},
                        {"empty", ""},
                        {"brace", "{not an entry"},
                        {"bad-frame", prefix(INT64_MAX) + std::string("\x28\xb5\x2f\xfd!!", 6)}});
  auto s = open_ok(path);
  run_inline(s);
  for (const char* k : {"short", "empty"}) {
    auto got = s.get(k);
    ASSERT_TRUE(got) << k;
    EXPECT_FALSE(got->has_value()) << k;
  }
  for (const char* k : {"brace", "bad-frame"}) {
    auto got = s.get(k);
    ASSERT_FALSE(got) << k;
    EXPECT_EQ(got.error().kind(), StoreError::Kind::Corrupt);
    EXPECT_EQ(got.error().to_string().rfind("cache: corrupt entry: ", 0), 0u) << got.error().to_string();
  }
  // Two of the four rows are gone: the short ones were deleted by their own get, while the corrupt
  // ones stay and keep counting.
  EXPECT_EQ(count_of(s), 2u);
  // A put of the same key replaces the corrupt row.
  ASSERT_TRUE(s.put(make_entry("brace")));
  auto fixed = s.get("brace");
  ASSERT_TRUE(fixed && fixed->has_value());
}

TEST(LocalStore, BackgroundDeleteSparesAValueWrittenInBetween) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  test::seed_raw(path, {{"k", prefix(1) + *entry::to_json(make_entry("k", "stale"))}});
  auto s = open_ok(path);
  std::vector<std::function<void()>> pending;
  // Deletes are collected instead of run, which lets the test place a put between the miss and the
  // delete.
  s.set_background_runner([&](std::function<void()> work) { pending.push_back(std::move(work)); });

  auto miss = s.get("k");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(s.put(make_entry("k", "fresh")));  // lands before the delete runs
  // The delete must look again at what is stored: removing by key alone would throw away the fresh
  // value.
  pending[0]();
  auto got = s.get("k");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->raw_sse, "fresh");
}

TEST(LocalStore, OversizedKeyIsAStorageError) {
  TempDir dir;
  auto s = open_ok(dir.file("c.db"));
  // LMDB's default limit is 511 bytes per key, so 600 is refused, while the last line of this test
  // shows that exactly 511 still fits.
  const std::string key(600, 'k');
  auto put = s.put(make_entry(key));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), StoreError::Kind::Storage);
  auto get = s.get(key);  // such a key can never be stored: a plain miss
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->has_value());
  EXPECT_EQ(count_of(s), 0u);
  EXPECT_TRUE(s.put(make_entry(std::string(511, 'k'))));
}

TEST(LocalStore, ClonesShareOneDatabaseAcrossThreads) {
  TempDir dir;
  Store front(open_ok(dir.file("c.db")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by value copies the handle, and all copies reach the same open database. The
    // captured copy is const, so put and get have to work on a const store.
    threads.emplace_back([front, t] {  // each thread holds its own clone
      for (int i = 0; i < 25; ++i) {
        // Thread and index both go into the key, so no two writes collide and the total must be 4
        // times 25, or 100.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(front.put(make_entry(key)));
        auto got = front.get(key);
        EXPECT_TRUE(got && got->has_value());
      }
    });
  }
  // All threads must be joined before counting, or late writes would be missed.
  for (auto& th : threads) th.join();
  auto c = front.count();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 100u);
  // The two accessors tell which backend is behind the front: the one in use is non-null and the
  // other is null.
  ASSERT_NE(front.local(), nullptr);
  EXPECT_EQ(front.redis(), nullptr);
  EXPECT_EQ(front.ttl(), kDay);
}

}  // namespace
}  // namespace zentu::cache::store
