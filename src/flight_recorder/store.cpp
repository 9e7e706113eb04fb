/*
 * Keeps the event log and the kill-switch scope in one LMDB file that a single handle may hold
 * open at a time. Opening takes the file lock, makes the two tables, loads or creates the key,
 * then walks the events from the newest back to rebuild the ring, the chain head and the next
 * sequence number. Later calls reuse the environment and table handles held in Impl. A batch write
 * inserts and prunes before one commit, so readers see both or neither, and verification walks the
 * same records oldest first, checking links and hashes.
 */
#include "flight_recorder/store.hpp"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <vector>

#include "telemetry/log.hpp"
#include "util/lmdb_txn.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace zentu::flight_recorder {

namespace {

constexpr const char* kTarget = "zentu_proxy::flight_recorder";
constexpr const char* kMetaTable = "flight_meta";
constexpr const char* kEventsTable = "flight_events";
constexpr std::string_view kHmacKeyName = "hmac_key";
constexpr std::string_view kKillScopeName = "kill_scope";
// Virtual address space only: the file grows with its content.
constexpr std::size_t kMapSize = std::size_t{1} << 30;

std::string lmdb_error(std::string_view what, int rc) {
  std::string s(what);
  s += ": ";
  s += mdb_strerror(rc);
  return s;
}

// Stops at 0: sat_sub(3, 5) is 0, not a huge number. Retention relies on this, since a wrapped
// floor or cutoff would mark the whole log for deletion.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Held at the largest 64-bit value on overflow, so a huge capacity gives a floor of 0 after
// sat_sub and the count rule removes nothing.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Writes the most significant byte first, because LMDB's default key order compares bytes from the
// left: 255 ends in 00 ff and 256 in 01 00, so cursors walk events in numeric order. Little-endian
// keys would break the loading, pruning and verification walks.
void encode_seq(std::uint64_t seq, unsigned char out[8]) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(seq & 0xff);
    seq >>= 8;
  }
}

// The reverse of encode_seq. A key of another length gives nothing, and the callers treat that
// differently: loading skips the record, pruning stops, verification fails.
std::optional<std::uint64_t> decode_seq(const MDB_val& v) {
  if (v.mv_size != 8) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | p[i];
  return seq;
}

using util::lmdb::as_val;
using util::lmdb::as_view;
using util::lmdb::Txn;

// Declare it after the Txn it belongs to, so that it is destroyed first: LMDB frees a write
// transaction's cursors when that transaction ends, and closing one afterwards would touch freed
// memory.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() {
    if (c_) mdb_cursor_close(c_);
  }
  int open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &c_); }
  int get(MDB_val& k, MDB_val& v, MDB_cursor_op op) { return mdb_cursor_get(c_, &k, &v, op); }

 private:
  MDB_cursor* c_ = nullptr;
};

// mkdir -p with owner-only modes for the directories it makes.
util::Result<void, std::string> create_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;  // the root
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::unexpected("create state dir: " + std::string(std::strerror(errno)));
    }
  }
  // mkdir also reports EEXIST for a plain file, so the finished path is checked to be a directory
  // before a file is opened in it.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return util::unexpected("create state dir: " + std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return util::unexpected("create state dir: " + std::string(std::strerror(ENOTDIR)));
  return {};
}

// A decimal slice as the age rule reads it: an optional "+" (or "-" where
// allowed) and digits only.
std::optional<std::int64_t> parse_slice(std::string_view s, bool allow_minus) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || (allow_minus && s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

namespace detail {

// Reads fixed positions of a text like "1970-01-02T00:00:05Z": one day and five seconds give 86400
// + 5 = 86405. Dates before 1970 give nothing and the slices after the year take no minus sign, so
// a result is never negative and the age rule can cast it to unsigned.
std::optional<std::int64_t> at_to_unix_secs(std::string_view at) {
  if (at.size() < 20) return std::nullopt;
  const auto year = parse_slice(at.substr(0, 4), true);
  const auto month = parse_slice(at.substr(5, 2), false);
  const auto day = parse_slice(at.substr(8, 2), false);
  const auto hour = parse_slice(at.substr(11, 2), false);
  const auto minute = parse_slice(at.substr(14, 2), false);
  const auto second = parse_slice(at.substr(17, 2), false);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::int64_t days = util::time::days_from_civil(*year, *month, *day);
  if (days < 0) return std::nullopt;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace detail

std::string governance_db_path(std::string_view state_dir) {
  std::string p(state_dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += kGovernanceDbFile;
  return p;
}

struct GovernanceDb::Impl {
  int fd = -1;
  MDB_env* env = nullptr;
  MDB_dbi meta = 0;
  MDB_dbi events = 0;

  // Also cleans up after a failed open, which holds its Impl from the first step. The environment
  // closes before the descriptor, so the flock covers the whole time LMDB has the file open.
  ~Impl() {
    if (env) mdb_env_close(env);
    if (fd >= 0) ::close(fd);  // releases the flock
  }
};

GovernanceDb::GovernanceDb(std::unique_ptr<Impl> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

GovernanceDb::~GovernanceDb() = default;

util::Result<LoadedState, std::string> GovernanceDb::open(const std::string& path, std::uint64_t capacity) {
  if (capacity == 0) capacity = 1;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    auto made = create_dirs(path.substr(0, slash == 0 ? 1 : slash));
    if (!made) return util::unexpected(made.error());
  }

  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->fd < 0) return util::unexpected("open flight db: " + std::string(std::strerror(errno)));
  // Taken before LMDB touches the file and without waiting, so a second opener gets an error at
  // once instead of hanging at start-up.
  if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return util::unexpected(std::string("open flight db: database is locked by another user"));
    return util::unexpected("open flight db: " + std::string(std::strerror(err)));
  }
  // env is reset to null on failure so the destructor does not close it. After a failed
  // mdb_env_open, by contrast, LMDB requires the close that the destructor makes.
  if (int rc = mdb_env_create(&impl->env); rc != 0) {
    impl->env = nullptr;
    return util::unexpected("open flight db: " + std::string(mdb_strerror(rc)));
  }
  mdb_env_set_maxdbs(impl->env, 4);
  mdb_env_set_mapsize(impl->env, kMapSize);
  if (int rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600); rc != 0) {
    return util::unexpected("open flight db: " + std::string(mdb_strerror(rc)));
  }

  // Both tables are made on first open, so every later transaction can use
  // the same handles.
  {
    Txn txn;
    if (int rc = txn.begin(impl->env, false); rc != 0)
      return util::unexpected(lmdb_error("begin write transaction", rc));
    if (int rc = mdb_dbi_open(txn.get(), kMetaTable, MDB_CREATE, &impl->meta); rc != 0)
      return util::unexpected(lmdb_error("open flight_meta", rc));
    if (int rc = mdb_dbi_open(txn.get(), kEventsTable, MDB_CREATE, &impl->events); rc != 0)
      return util::unexpected(lmdb_error("open flight_events", rc));
    if (int rc = txn.commit(); rc != 0) return util::unexpected(lmdb_error("commit", rc));
  }

  LoadedState st;
  bool have_key = false;
  {
    Txn txn;
    if (int rc = txn.begin(impl->env, true); rc != 0) return util::unexpected(lmdb_error("begin read transaction", rc));
    MDB_val k = as_val(kHmacKeyName), v{};
    if (mdb_get(txn.get(), impl->meta, &k, &v) == 0 && v.mv_size == st.key.size()) {
      std::memcpy(st.key.data(), v.mv_data, st.key.size());
      have_key = true;
    }
    k = as_val(kKillScopeName);
    if (mdb_get(txn.get(), impl->meta, &k, &v) == 0)
      st.kill_scope = KillScope::parse(util::unicode::to_valid_utf8(as_view(v)));
  }
  // A new key is committed before open returns, so later opens load the same one and fingerprints
  // of equal text keep matching across restarts.
  if (!have_key) {
    if (RAND_bytes(st.key.data(), static_cast<int>(st.key.size())) != 1) {
      return util::unexpected(std::string("random source failed"));
    }
    Txn txn;
    if (int rc = txn.begin(impl->env, false); rc != 0)
      return util::unexpected(lmdb_error("begin write transaction", rc));
    MDB_val k = as_val(kHmacKeyName);
    MDB_val v{st.key.size(), st.key.data()};
    if (int rc = mdb_put(txn.get(), impl->meta, &k, &v, 0); rc != 0)
      return util::unexpected(lmdb_error("insert hmac_key", rc));
    if (int rc = txn.commit(); rc != 0) return util::unexpected(lmdb_error("commit", rc));
  }

  {
    Txn txn;
    if (int rc = txn.begin(impl->env, true); rc != 0) return util::unexpected(lmdb_error("begin read transaction", rc));
    Cursor cur;
    if (int rc = cur.open(txn.get(), impl->events); rc != 0) return util::unexpected(lmdb_error("open cursor", rc));
    MDB_val k{}, v{};
    bool highest_seen = false, decoded_seen = false;
    // Newest to oldest, so push_back leaves the ring newest first. With capacity 2 and keys 7, 8
    // and 9, where 9 does not decode, next_seq is 10, last_hash is the hash of 8, and the ring
    // holds 8 and 7.
    for (int rc = cur.get(k, v, MDB_LAST); rc != MDB_NOTFOUND; rc = cur.get(k, v, MDB_PREV)) {
      if (rc != 0) return util::unexpected(lmdb_error("walk flight_events", rc));
      const auto key = decode_seq(k);
      if (!key) continue;
      if (!highest_seen) {
        // A newest record that does not decode is kept: new events go after it.
        highest_seen = true;
        st.next_seq = *key == std::numeric_limits<std::uint64_t>::max() ? *key : *key + 1;
      }
      auto ev = FlightEvent::deserialize(as_view(v));
      if (!ev) continue;
      if (!decoded_seen) {
        decoded_seen = true;
        st.last_hash = ev->hash;
      }
      if (st.ring.size() < capacity) st.ring.push_back(std::move(*ev));
    }
  }

  st.db = std::shared_ptr<GovernanceDb>(new GovernanceDb(std::move(impl), path));
  return st;
}

void GovernanceDb::persist_event(const FlightEvent& event, std::uint64_t capacity, std::uint64_t max_age_secs) {
  // The aliasing constructor wraps the caller's event without copying it or taking ownership,
  // which is enough because persist_events is done with the pointer when it returns.
  const std::shared_ptr<const FlightEvent> one(std::shared_ptr<const FlightEvent>(), &event);  // not owning
  persist_events(std::span(&one, 1), capacity, max_age_secs);
}

void GovernanceDb::persist_events(std::span<const std::shared_ptr<const FlightEvent>> events, std::uint64_t capacity,
                                  std::uint64_t max_age_secs) {
  // Returning through fail leaves the transaction uncommitted, so an error before the commit
  // stores none of the batch and prunes nothing.
  auto fail = [](const std::string& error) { ZLOG_WARN(kTarget, "flight recorder: persist failed", {"error", error}); };
  if (events.empty()) return;
  Txn txn;
  if (int rc = txn.begin(impl_->env, false); rc != 0) return fail(lmdb_error("begin write transaction", rc));
  std::uint64_t newest = 0;
  for (const auto& held : events) {
    const FlightEvent& event = *held;
    const std::string value = event.to_json_compact();
    unsigned char keybuf[8];
    encode_seq(event.seq, keybuf);
    MDB_val k{8, keybuf};
    MDB_val v = as_val(value);
    if (int rc = mdb_put(txn.get(), impl_->events, &k, &v, 0); rc != 0) return fail(lmdb_error("insert event", rc));
    newest = std::max(newest, event.seq);
  }

  // Retention: first by count, then by age from the oldest end.
  const std::uint64_t floor = sat_sub(newest, sat_mul(50, capacity));
  const auto sys_now = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 would make ages meaningless, so then the count rule alone
  // prunes.
  const bool age_rule = sys_now.count() >= 0;
  const std::uint64_t cutoff = sat_sub(util::time::now().secs, max_age_secs);
  // Keys are gathered first and deleted after the walk, so the cursor does not step through a
  // table that is changing.
  std::vector<std::uint64_t> doomed;
  {
    Cursor cur;
    if (int rc = cur.open(txn.get(), impl_->events); rc != 0) return fail(lmdb_error("open cursor", rc));
    MDB_val ck{}, cv{};
    for (int rc = cur.get(ck, cv, MDB_FIRST); rc != MDB_NOTFOUND; rc = cur.get(ck, cv, MDB_NEXT)) {
      if (rc != 0) return fail(lmdb_error("walk flight_events", rc));
      const auto key = decode_seq(ck);
      if (!key) break;
      // Tested before the value is decoded, so the count rule also removes records that cannot be
      // read.
      if (*key < floor) {
        doomed.push_back(*key);
        continue;
      }
      if (!age_rule) break;
      auto ev = FlightEvent::deserialize(as_view(cv));
      if (!ev) break;
      const auto t = detail::at_to_unix_secs(ev->at);
      // The age rule stops at the first record that is unreadable, undated or young enough, so
      // deletions form one run from the oldest end and leave no gap for verify to report. With now
      // at 1000000 and a maximum age of 604800 the cutoff is 395200: a record from 395199 goes,
      // one from 395200 stays.
      if (!t || static_cast<std::uint64_t>(*t) >= cutoff) break;
      doomed.push_back(*key);
    }
  }
  for (std::uint64_t seq : doomed) {
    unsigned char b[8];
    encode_seq(seq, b);
    MDB_val dk{8, b};
    (void)mdb_del(txn.get(), impl_->events, &dk, nullptr);
  }
  if (int rc = txn.commit(); rc != 0) return fail(lmdb_error("commit", rc));
}

void GovernanceDb::persist_kill_scope(KillScope scope) {
  auto fail = [](const std::string& error) {
    ZLOG_WARN(kTarget, "flight recorder: kill scope persist failed", {"error", error});
  };
  Txn txn;
  if (int rc = txn.begin(impl_->env, false); rc != 0) return fail(lmdb_error("begin write transaction", rc));
  MDB_val k = as_val(kKillScopeName);
  MDB_val v = as_val(scope.name());
  if (int rc = mdb_put(txn.get(), impl_->meta, &k, &v, 0); rc != 0) return fail(lmdb_error("insert kill_scope", rc));
  if (int rc = txn.commit(); rc != 0) return fail(lmdb_error("commit", rc));
}

util::Result<void, std::string> GovernanceDb::try_persist_kill_scope(KillScope scope) {
  Txn txn;
  if (int rc = txn.begin(impl_->env, false); rc != 0)
    return util::unexpected(lmdb_error("begin write transaction", rc));
  MDB_val k = as_val(kKillScopeName);
  MDB_val v = as_val(scope.name());
  if (int rc = mdb_put(txn.get(), impl_->meta, &k, &v, 0); rc != 0)
    return util::unexpected(lmdb_error("insert kill_scope", rc));
  if (int rc = txn.commit(); rc != 0) return util::unexpected(lmdb_error("commit", rc));
  return {};
}

util::Result<std::uint64_t, std::string> GovernanceDb::verify() {
  // The read transaction is a fixed snapshot, so batches committed during the walk neither disturb
  // it nor are counted.
  Txn txn;
  if (int rc = txn.begin(impl_->env, true); rc != 0) return util::unexpected(lmdb_error("begin read transaction", rc));
  Cursor cur;
  if (int rc = cur.open(txn.get(), impl_->events); rc != 0) return util::unexpected(lmdb_error("open cursor", rc));
  std::uint64_t count = 0, prev_seq = 0;
  std::string prev_hash;
  MDB_val k{}, v{};
  for (int rc = cur.get(k, v, MDB_FIRST); rc != MDB_NOTFOUND; rc = cur.get(k, v, MDB_NEXT)) {
    if (rc != 0) return util::unexpected(lmdb_error("walk flight_events", rc));
    const auto key = decode_seq(k);
    if (!key)
      return util::unexpected("flight_events: a key of " + std::to_string(k.mv_size) +
                              " bytes is not a sequence number");
    auto ev = FlightEvent::deserialize(as_view(v));
    if (!ev) return util::unexpected("event " + std::to_string(*key) + " corrupt: " + ev.error().message);
    if (*key != ev->seq) {
      return util::unexpected("event " + std::to_string(*key) + ": seq mismatch (" + std::to_string(ev->seq) + ")");
    }
    // The oldest record may have lost its predecessor to pruning, so its prev_hash is not
    // compared. From the second record on, seq must rise by exactly one: keys 5, 6, 8 fail at 8,
    // reported as following 6.
    if (count > 0) {
      if (prev_seq == std::numeric_limits<std::uint64_t>::max() || ev->seq != prev_seq + 1) {
        return util::unexpected("chain gap: event " + std::to_string(ev->seq) + " follows " + std::to_string(prev_seq) +
                                " (deletion detected)");
      }
      if (ev->prev_hash != prev_hash)
        return util::unexpected("event " + std::to_string(ev->seq) + ": prev_hash mismatch");
    }
    if (ev->compute_hash() != ev->hash) {
      return util::unexpected("event " + std::to_string(ev->seq) + ": hash mismatch (tampered)");
    }
    ++count;
    prev_seq = ev->seq;
    prev_hash = std::move(ev->hash);
  }
  // An empty table is a success with a count of 0.
  return count;
}

}  // namespace zentu::flight_recorder
