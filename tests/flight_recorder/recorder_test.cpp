/*
 * Tests the recorder as a whole, in memory and on an LMDB file: numbering, hash chaining,
 * verification, pruning, the stored key and scope, and the fallback when no database can be
 * opened. Persistent tests usually take turns on one file: a recorder writes and is released,
 * RawDb inspects or damages the rows, and a new recorder opens the result. The inner blocks
 * enforce these turns, because a second recorder on a file in use is refused. Snapshots and
 * exports list the newest event first, while verification follows the chain from the oldest stored
 * row.
 */
#include "flight_recorder/recorder.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/log.hpp"
#include "util/time.hpp"

namespace fr = zentu::flight_recorder;
namespace fs = std::filesystem;
namespace zlog = zentu::telemetry::log;

namespace {

// A fresh directory per test, removed afterwards.
struct TempDir : zentu::test::TempDir {
  TempDir() : zentu::test::TempDir("zentu-recorder") {}
};

// Direct access to the stored table, used while no recorder holds the file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    mdb_env_create(&env_);
    // Named tables need a maxdbs setting, which LMDB accepts only before the environment is
    // opened.
    mdb_env_set_maxdbs(env_, 4);
    mdb_env_set_mapsize(env_, std::size_t{1} << 30);
    // MDB_NOSUBDIR makes the path name the data file itself instead of a directory.
    EXPECT_EQ(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  }
  ~RawDb() { mdb_env_close(env_); }

  // Writes the number with its highest byte first, so that LMDB's bytewise key order equals
  // numeric order: 258 ends in bytes 01 02 and sorts after 255, which ends in 00 ff. The result
  // points into b, so the buffer must outlive its use.
  static MDB_val key(std::uint64_t seq, unsigned char* b) {
    for (int i = 7; i >= 0; --i, seq >>= 8) b[i] = static_cast<unsigned char>(seq);
    return MDB_val{8, b};
  }
  // Runs f inside one write transaction and commits it. The getters use it too, and MDB_CREATE
  // lets them find an empty table where none existed yet. An ASSERT that fails inside f leaves
  // only f, so the commit still follows.
  template <typename F>
  void write(const char* table, F&& f) {
    MDB_txn* txn;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, table, MDB_CREATE, &dbi), 0);
    f(txn, dbi);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  void put(std::uint64_t seq, const std::string& value) {
    write("flight_events", [&](MDB_txn* txn, MDB_dbi dbi) {
      unsigned char b[8];
      MDB_val k = key(seq, b), v{value.size(), const_cast<char*>(value.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    });
  }
  // The row must exist, since mdb_del reports a missing key as an error and the assertion then
  // fails.
  void del(std::uint64_t seq) {
    write("flight_events", [&](MDB_txn* txn, MDB_dbi dbi) {
      unsigned char b[8];
      MDB_val k = key(seq, b);
      ASSERT_EQ(mdb_del(txn, dbi, &k, nullptr), 0);
    });
  }
  void put_meta(const std::string& name, const std::string& value) {
    write("flight_meta", [&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{name.size(), const_cast<char*>(name.data())}, v{value.size(), const_cast<char*>(value.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    });
  }
  std::optional<std::string> get_meta(const std::string& name) {
    std::optional<std::string> out;
    write("flight_meta", [&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{name.size(), const_cast<char*>(name.data())}, v{};
      if (mdb_get(txn, dbi, &k, &v) == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    });
    return out;
  }
  std::optional<std::string> get(std::uint64_t seq) {
    std::optional<std::string> out;
    write("flight_events", [&](MDB_txn* txn, MDB_dbi dbi) {
      unsigned char b[8];
      MDB_val k = key(seq, b), v{};
      // The value points into LMDB's map and is valid only during the transaction, so it is copied
      // here and not after write() returns.
      if (mdb_get(txn, dbi, &k, &v) == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    });
    return out;
  }
  std::vector<std::uint64_t> keys() {
    std::vector<std::uint64_t> out;
    write("flight_events", [&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_cursor* c;
      ASSERT_EQ(mdb_cursor_open(txn, dbi, &c), 0);
      MDB_val k, v;
      for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        std::uint64_t s = 0;
        // Reverses key(): each step shifts the sum by one byte and adds the next, so 01 02 gives 1
        // * 256 + 2 = 258.
        for (std::size_t i = 0; i < 8; ++i) s = (s << 8) | static_cast<const unsigned char*>(k.mv_data)[i];
        out.push_back(s);
      }
      mdb_cursor_close(c);
    });
    return out;
  }

 private:
  MDB_env* env_ = nullptr;
};

fr::FlightDraft draft(std::string detail, fr::FlightKind kind = fr::FlightKind::ToolCall) {
  fr::FlightDraft d;
  d.plane = "mcp";
  d.kind = kind;
  d.session = "t:s";
  d.detail = std::move(detail);
  return d;
}

// The default age of 604800 seconds is 7 days. A failed open is recorded as a test failure and
// gives nullptr, because a fatal ASSERT cannot be used in a function that returns a value.
std::shared_ptr<fr::FlightRecorder> open_ok(const std::string& path, std::uint64_t capacity = 200,
                                            std::uint64_t max_age = 604800, bool enabled = true) {
  auto r = fr::FlightRecorder::open(path, enabled, capacity, max_age);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : nullptr;
}

using zentu::test::LogCapture;

// Changes the first occurrence only. The text must contain `from`; otherwise find() gives npos and
// replace() throws std::out_of_range.
std::string stored_with(std::string json, const std::string& from, const std::string& to) {
  json.replace(json.find(from), from.size(), to);
  return json;
}

}  // namespace

TEST(InMemoryRecorderTest, ChainsSequencesAndVerifies) {
  auto r = fr::FlightRecorder::in_memory(true, 200);
  EXPECT_FALSE(r->is_persistent());
  auto a = r->record(draft("one"));
  auto b = r->record(draft("two"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seq, 1u);
  EXPECT_EQ(a->schema_version, 2);
  EXPECT_EQ(a->prev_hash, "");
  EXPECT_EQ(b->seq, 2u);
  EXPECT_EQ(b->prev_hash, a->hash);
  EXPECT_EQ(a->hash, a->compute_hash());
  EXPECT_EQ(a->detail, "one");
  EXPECT_EQ(a->plane, "mcp");
  auto v = r->verify();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2u);
  auto snap = r->snapshot(10);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0], *b);
  EXPECT_EQ(snap[1], *a);
}

TEST(InMemoryRecorderTest, CapacityBoundsTheRingAndVerifyStillPasses) {
  auto r = fr::FlightRecorder::in_memory(true, 0);  // raised to 1
  for (int i = 0; i < 3; ++i) (void)r->record(draft("x"));
  // A limit of 0 still returns one event, just as a capacity of 0 keeps one.
  for (std::size_t limit : {0u, 5u}) {
    auto s = r->snapshot(limit);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].seq, 3u);
  }
  // Event 3 names the hash of event 2, which the ring has dropped. Verification accepts the oldest
  // remaining event without its predecessor and counts 1.
  auto v = r->verify();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1u);
}

TEST(InMemoryRecorderTest, DisabledRecordsNothingButAnswersTheRest) {
  auto r = fr::FlightRecorder::in_memory(false, 10);
  EXPECT_FALSE(r->record(draft("x")));
  EXPECT_TRUE(r->snapshot(5).empty());
  EXPECT_EQ(r->export_json(), "[]");
  EXPECT_EQ(*r->verify(), 0u);
  r->set_kill_scope(fr::KillScope::All);
  EXPECT_EQ(r->kill_scope(), fr::KillScope::All);
}

TEST(InMemoryRecorderTest, InvalidUtf8IsRepairedBeforeHashing) {
  auto r = fr::FlightRecorder::in_memory(true, 10);
  auto e = r->record(draft("bad \xff byte"));
  ASSERT_TRUE(e);
  // Byte 0xff is replaced by U+FFFD (EF BF BD). This has to happen before hashing: were the raw
  // byte hashed, the text read back from JSON would give another hash.
  EXPECT_EQ(e->detail, "bad \xEF\xBF\xBD byte");
  auto back = fr::FlightEvent::deserialize(e->to_json_compact());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->compute_hash(), e->hash);
}

TEST(InMemoryRecorderTest, ConcurrentRecordsGetUniqueGapFreeSeqs) {
  auto r = fr::FlightRecorder::in_memory(true, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) (void)r->record(draft("c"));
    });
  // All threads must finish before the snapshot. With 4 * 100 events and room for 1000 nothing is
  // evicted, so index i must hold seq 400 - i.
  for (auto& t : threads) t.join();
  auto s = r->snapshot(1000);
  ASSERT_EQ(s.size(), 400u);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].seq, 400u - i);
  EXPECT_EQ(*r->verify(), 400u);
}

TEST(PromptFingerprintTest, KeyedAndCoversTheWholeText) {
  auto r1 = fr::FlightRecorder::in_memory(true, 1);
  auto r2 = fr::FlightRecorder::in_memory(true, 1);
  const std::string a(5000, 'p');
  std::string b = a;
  // Only the last of 5000 characters differs, so a fingerprint of a shortened prompt would not
  // tell the two apart.
  b.back() = 'q';
  const std::string fa = r1->prompt_fingerprint(a);
  EXPECT_EQ(fa.size(), 16u);
  EXPECT_EQ(fa.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fa, r1->prompt_fingerprint(a));
  EXPECT_NE(fa, r1->prompt_fingerprint(b));
  // Each in-memory recorder has its own key, so equal prompts cannot be matched across recorders.
  // A persistent one keeps its key in the file and gives the same fingerprint after a reopen.
  EXPECT_NE(fa, r2->prompt_fingerprint(a));
  EXPECT_EQ(r1->prompt_fingerprint("").size(), 16u);
}

TEST(PersistentRecorderTest, NewStateDirIsCreatedPrivately) {
  TempDir dir;
  const std::string state = dir.string() + "/a/b";
  const std::string path = fr::governance_db_path(state);
  {
    auto r = open_ok(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_persistent());
    EXPECT_EQ(*r->verify(), 0u);
    EXPECT_EQ(r->record(draft("first"))->seq, 1u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawDb raw(path);
  EXPECT_EQ(raw.get_meta("hmac_key")->size(), 32u);
}

TEST(PersistentRecorderTest, RecordExportVerifyAndReopen) {
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  std::string first_hash, key_fp;
  {
    auto r = open_ok(path);
    for (int i = 1; i <= 3; ++i) (void)r->record(draft("event " + std::to_string(i)));
    r->set_kill_scope(fr::KillScope::Tools);
    auto v = r->verify();
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, 3u);
    const auto exported = zentu::json::Value::parse(r->export_json());
    ASSERT_EQ(exported.size(), 3u);
    EXPECT_EQ(exported[0]["seq"], 3);
    EXPECT_EQ(exported[2]["detail"], "event 1");
    // Despite its name this is the hash of the newest event, seq 3, to which event 4 must link
    // after the restart.
    first_hash = r->snapshot(1)[0].hash;
    key_fp = r->prompt_fingerprint("same prompt");

    // A second handle on the same file is refused while the first lives.
    auto second = fr::FlightRecorder::open(path, true, 200, 604800);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().rfind("open flight db: ", 0), 0u);
  }
  auto r = open_ok(path);
  EXPECT_EQ(r->kill_scope(), fr::KillScope::Tools);
  EXPECT_EQ(r->prompt_fingerprint("same prompt"), key_fp);
  auto loaded = r->snapshot(10);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].seq, 3u);
  auto next = r->record(draft("after restart"));
  EXPECT_EQ(next->seq, 4u);
  EXPECT_EQ(next->prev_hash, first_hash);
  EXPECT_EQ(*r->verify(), 4u);
}

TEST(PersistentRecorderTest, DisabledOpenedRecorderShowsLoadedEvents) {
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  { (void)open_ok(path)->record(draft("kept")); }
  // Disabling stops new records only; events loaded from the file stay readable.
  auto r = open_ok(path, 200, 604800, false);
  EXPECT_FALSE(r->record(draft("dropped")));
  ASSERT_EQ(r->snapshot(5).size(), 1u);
  EXPECT_EQ(r->snapshot(5)[0].detail, "kept");
}

TEST(PersistentRecorderTest, VerifyDetectsDeletionReorderingAndEdits) {
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  {
    auto r = open_ok(path);
    for (int i = 1; i <= 5; ++i) (void)r->record(draft("event " + std::to_string(i)));
  }
  std::vector<std::string> stored;
  {
    RawDb raw(path);
    for (std::uint64_t s = 1; s <= 5; ++s) stored.push_back(*raw.get(s));
  }
  using Tamper = std::function<void(RawDb&)>;
  // Each case damages one thing and expects the first check that notices it. Seq is compared
  // before the hashes: key 2 holding event 3 gives "seq mismatch (3)". The link is compared before
  // the event's own hash: a changed prev_hash breaks both but is reported as the link. Editing the
  // detail leaves the link intact, so only the hash check fires.
  struct Case {
    const char* name;
    Tamper tamper;
    std::string want;
  } cases[] = {
      {"deleted", [](RawDb& db) { db.del(3); }, "chain gap: event 4 follows 2 (deletion detected)"},
      {"reordered",
       [&](RawDb& db) {
         db.put(2, stored[2]);
         db.put(3, stored[1]);
       },
       "event 2: seq mismatch (3)"},
      {"edited detail", [&](RawDb& db) { db.put(4, stored_with(stored[3], "event 4", "event X")); },
       "event 4: hash mismatch (tampered)"},
      {"relinked", [&](RawDb& db) { db.put(4, stored_with(stored[3], "\"prev_hash\":\"", "\"prev_hash\":\"0")); },
       "event 4: prev_hash mismatch"},
      {"not json", [](RawDb& db) { db.put(2, "garbage"); }, "event 2 corrupt: "},
  };
  for (const auto& c : cases) {
    {
      RawDb raw(path);
      // Puts all five original rows back, which undoes the previous case, including its deletion.
      // The check that follows proves that the chain is whole again before new damage is done.
      for (std::uint64_t s = 1; s <= 5; ++s) raw.put(s, stored[s - 1]);
    }
    ASSERT_EQ(*open_ok(path)->verify(), 5u) << c.name;
    {
      RawDb raw(path);
      c.tamper(raw);
    }
    auto v = open_ok(path)->verify();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().rfind(c.want, 0), 0u) << c.name << ": " << v.error();
  }
}

TEST(PersistentRecorderTest, UndecodableNewestRecordIsNeverOverwritten) {
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  std::string hash4;
  {
    auto r = open_ok(path);
    for (int i = 1; i <= 5; ++i) (void)r->record(draft("e"));
    // The second newest of five events is event 4, the last one that will still decode after row 5
    // is damaged.
    hash4 = r->snapshot(2)[1].hash;
  }
  { RawDb(path).put(5, "{not json"); }
  {
    auto r = open_ok(path);
    ASSERT_EQ(r->snapshot(10).size(), 4u);
    auto v = r->verify();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().rfind("event 5 corrupt: ", 0), 0u) << v.error();
    auto e = r->record(draft("next"));
    // Numbering goes by the highest stored key, readable or not, so the new event takes 6 and row
    // 5 survives as evidence. The link has to skip row 5, whose hash cannot be read, and uses
    // event 4 instead.
    EXPECT_EQ(e->seq, 6u);
    EXPECT_EQ(e->prev_hash, hash4);
  }
  EXPECT_EQ(*RawDb(path).get(5), "{not json");
}

TEST(PersistentRecorderTest, MetaValuesAreValidatedAtOpen) {
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  { (void)open_ok(path); }
  {
    RawDb raw(path);
    // A key of 31 bytes has the wrong length, so opening replaces it with a new one of 32. The
    // scope text is not valid UTF-8 and gives None, although it begins with "tools".
    raw.put_meta("hmac_key", std::string(31, 'k'));
    raw.put_meta("kill_scope", "tools\xff");
  }
  { EXPECT_EQ(open_ok(path)->kill_scope(), fr::KillScope::None); }
  RawDb raw(path);
  const auto key = raw.get_meta("hmac_key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(*key, std::string(31, 'k'));
}

TEST(PersistentRecorderTest, PrunesByCount) {
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  {
    auto r = open_ok(path, 2);
    for (int i = 0; i < 120; ++i) (void)r->record(draft("e"));
    EXPECT_EQ(r->snapshot(100).size(), 2u);
    // Memory and table have separate bounds. With capacity 2 the snapshot holds two events, yet
    // after 120 records the table still keeps seq 20 to 120, which is 101 rows, and verify()
    // counts those.
    EXPECT_EQ(*r->verify(), 101u);
  }
  const auto keys = RawDb(path).keys();
  ASSERT_EQ(keys.size(), 101u);
  EXPECT_EQ(keys.front(), 20u);
  EXPECT_EQ(keys.back(), 120u);
}

TEST(PersistentRecorderTest, PrunesByAgeFromTheOldestEnd) {
  namespace t = zentu::util::time;
  TempDir dir;
  const std::string path = fr::governance_db_path(dir.string());
  { (void)open_ok(path); }
  const auto now = t::now();
  // Builds rows with chosen times, which record() does not offer. Their hashes stay empty, so
  // these rows suit pruning checks but would not pass verify().
  auto stored = [&](std::uint64_t seq, std::string at) {
    fr::FlightEvent e;
    e.schema_version = 2;
    e.seq = seq;
    e.at = std::move(at);
    return e.to_json_compact();
  };
  const std::string old_at = t::format_rfc3339_millis({now.secs - 120, 0});
  {
    RawDb raw(path);
    raw.put(1, stored(1, old_at));
    raw.put(2, stored(2, t::format_rfc3339_millis(now)));
  }
  { (void)open_ok(path, 200, 60)->record(draft("new")); }
  EXPECT_EQ(RawDb(path).keys(), (std::vector<std::uint64_t>{2, 3}));

  // A short `at` at the oldest end stops the age rule.
  {
    RawDb raw(path);
    raw.del(2);
    raw.del(3);
    raw.put(1, stored(1, "short"));
    raw.put(2, stored(2, old_at));
  }
  { (void)open_ok(path, 200, 60)->record(draft("new")); }
  // Row 2 is past the limit too, but the scan starts at row 1, cannot read its time and stops
  // there, so nothing is removed.
  EXPECT_EQ(RawDb(path).keys(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(PersistentRecorderTest, AtTextsAsTheAgeRuleReadsThem) {
  using fr::detail::at_to_unix_secs;
  // The result is in whole seconds. The fraction may be absent, but the text must reach through
  // the seconds: the last case is one digit short and gives no value.
  EXPECT_EQ(at_to_unix_secs("2023-11-14T22:13:20.000Z"), 1700000000);
  EXPECT_EQ(at_to_unix_secs("1970-01-01T00:00:00Z"), 0);
  // "+1" is read as month 1, so the result is that of 2023-01-14T22:13:20, which lies 304 days
  // before the first case.
  EXPECT_EQ(at_to_unix_secs("2023-+1-14T22:13:20.000Z"), 1673734400);  // a slice may begin with "+"
  EXPECT_FALSE(at_to_unix_secs("1969-12-31T23:59:59.000Z"));           // negative day count
  EXPECT_FALSE(at_to_unix_secs("2023-1x-14T22:13:20.000Z"));
  EXPECT_FALSE(at_to_unix_secs("2023-11-14T22:13:2"));
}

TEST(RecorderFactoryTest, FallsBackToMemoryWithoutADatabase) {
  LogCapture logs;
  // A blank directory selects memory on purpose, so nothing is logged, unlike the failed open
  // below.
  auto blank = fr::FlightRecorder::for_state_dir(" \t", true, 5, 604800);
  EXPECT_FALSE(blank->is_persistent());
  EXPECT_TRUE(logs.events().empty());

  TempDir dir;
  const std::string file = dir.string() + "/not-a-dir";
  {
    // An ordinary file now occupies the path, so no state directory can be created there.
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  auto r = fr::FlightRecorder::for_state_dir(file, true, 5, 604800);
  EXPECT_FALSE(r->is_persistent());
  EXPECT_TRUE(logs.has("flight recorder: persistent store failed; using in-memory"));
  EXPECT_EQ(r->record(draft("x"))->seq, 1u);
  EXPECT_EQ(r->kill_scope(), fr::KillScope::None);

  // Opening directly hands the same failure to the caller as an error, where for_state_dir() logs
  // it and falls back to memory.
  auto direct = fr::FlightRecorder::open(fr::governance_db_path(file), true, 5, 604800);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().rfind("create state dir: ", 0), 0u) << direct.error();

  auto ok = fr::FlightRecorder::for_state_dir(dir.string() + "/state", true, 5, 604800);
  EXPECT_TRUE(ok->is_persistent());
  EXPECT_TRUE(logs.has("flight recorder: persistent store open"));
}
