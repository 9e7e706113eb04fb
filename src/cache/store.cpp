/*
 * Stores response entries in an LMDB file and puts one front over either that file store or the
 * Redis one. A write is encoded before its transaction begins and counts only once the commit
 * succeeds; a read decodes the value inside a read transaction and hands rows found dead to a
 * background runner for deletion. Copies of the front share one Behind block: with no writer
 * enabled, calls go straight to the chosen store; afterwards reads ask the writer's queue first
 * and writes go through the writer. The file lock and LMDB environment live in a shared Database,
 * closed with its last owner.
 */
#include "cache/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cache/encoding.hpp"
#include "cache/write_behind.hpp"
#include "util/lmdb_txn.hpp"

namespace zentu::cache::store {

namespace {

// Address space reserved for the map; the file itself only grows with data.
constexpr std::size_t kMapSize = std::size_t{64} << 30;
// Concurrent read transactions across handler threads and the blocking pool.
constexpr unsigned kMaxReaders = 1024;

StoreError mdb_error(StoreError::Kind kind, int rc) { return StoreError(kind, mdb_strerror(rc)); }

using util::lmdb::as_val;
using util::lmdb::as_view;
using util::lmdb::Txn;

// The work must own everything it uses, since the thread is never joined and may outlive the store
// that started it.
void default_runner(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// Deletes a key found dead by a read, unless a write replaced its value with
// a live one in the meantime. The result is dropped: a failure leaves the
// row, and the next read of the key tries again.
void remove_if_dead(const Database& db, const std::string& key) {
  Txn txn;
  // A write transaction shuts out other writers, so the value checked below is the same one that
  // gets deleted. The early returns leave the transaction uncommitted.
  if (txn.begin(db.env, false) != 0) return;
  MDB_val k = as_val(key), v;
  if (mdb_get(txn.get(), db.dbi, &k, &v) != 0) return;
  if (!encoding::is_dead(as_view(v), encoding::unix_nanos())) return;
  if (mdb_del(txn.get(), db.dbi, &k, nullptr) != 0) return;
  (void)txn.commit();
}

}  // namespace

std::string StoreError::to_string() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::Open: prefix = "cache: open db: "; break;
    case Kind::Table: prefix = "cache: table: "; break;
    case Kind::Transaction: prefix = "cache: transaction: "; break;
    case Kind::Storage: prefix = "cache: storage: "; break;
    case Kind::Commit: prefix = "cache: commit: "; break;
    case Kind::Mkdir: prefix = "cache: mkdir: "; break;
    case Kind::Corrupt: prefix = "cache: corrupt entry: "; break;
    case Kind::Redis: prefix = "cache: redis error: "; break;
  }
  return prefix + detail_;
}

// Only quotes and backslashes in the detail are escaped, so a"b under Open comes out as
// Open("a\"b").
std::string StoreError::debug_string() const {
  const char* name = "";
  switch (kind_) {
    case Kind::Open: name = "Open"; break;
    case Kind::Table: name = "Table"; break;
    case Kind::Transaction: name = "Transaction"; break;
    case Kind::Storage: name = "Storage"; break;
    case Kind::Commit: name = "Commit"; break;
    case Kind::Mkdir: name = "Mkdir"; break;
    case Kind::Corrupt: name = "Corrupt"; break;
    case Kind::Redis: name = "Redis"; break;
  }
  std::string out = name;
  out += "(\"";
  for (char c : detail_) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

std::optional<std::string_view> StoreError::cause() const {
  if (kind_ == Kind::Redis) return std::nullopt;
  return std::string_view(detail_);
}

// Also runs when opening fails halfway, hence the checks for an environment never created and a
// descriptor never opened. The environment closes first, so the lock covers it to the end.
Database::~Database() {
  if (env != nullptr) mdb_env_close(env);
  if (lock_fd >= 0) ::close(lock_fd);
}

util::Result<LocalStore, StoreError> LocalStore::open(const std::string& path, util::Duration ttl, bool compress) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as cache.db has an empty parent, so there is no directory to create for
  // it.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return util::unexpected(StoreError(StoreError::Kind::Mkdir, ec.message()));
  }

  auto db = std::make_shared<Database>();
  db->runner = default_runner;

  // The lock lives on our own descriptor of the data file: it is released
  // only when the last clone closes the database (or the process ends).
  db->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (db->lock_fd < 0) return util::unexpected(StoreError(StoreError::Kind::Open, std::strerror(errno)));
  // Non-blocking, so a held lock fails at once instead of waiting. flock belongs to the open file
  // description, not to the process, so a second open within this same process is refused too.
  if (::flock(db->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK)
      return util::unexpected(
          StoreError(StoreError::Kind::Open, "database file is already open elsewhere (" + path + ")"));
    return util::unexpected(StoreError(StoreError::Kind::Open, std::strerror(err)));
  }

  int rc = mdb_env_create(&db->env);
  if (rc != 0) {
    // Keeps the destructor from closing an environment that was never created.
    db->env = nullptr;
    return util::unexpected(mdb_error(StoreError::Kind::Open, rc));
  }
  // The table and reader limits can only be set before the environment is opened, and a named
  // table needs a table limit above zero.
  if ((rc = mdb_env_set_maxdbs(db->env, 4)) != 0 || (rc = mdb_env_set_mapsize(db->env, kMapSize)) != 0 ||
      (rc = mdb_env_set_maxreaders(db->env, kMaxReaders)) != 0)
    return util::unexpected(mdb_error(StoreError::Kind::Open, rc));
  // NOTLS: a read transaction belongs to the operation, not to its thread.
  rc = mdb_env_open(db->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Open, rc));

  // The table handle becomes usable by other transactions only after this one commits, so the
  // commit is needed even when the table already existed.
  Txn txn;
  if ((rc = txn.begin(db->env, false)) != 0) return util::unexpected(mdb_error(StoreError::Kind::Transaction, rc));
  if ((rc = mdb_dbi_open(txn.get(), std::string(kTableName).c_str(), MDB_CREATE, &db->dbi)) != 0)
    return util::unexpected(mdb_error(StoreError::Kind::Table, rc));
  if ((rc = txn.commit()) != 0) return util::unexpected(mdb_error(StoreError::Kind::Commit, rc));

  return LocalStore(std::move(db), ttl, compress);
}

util::Result<std::optional<entry::Entry>, StoreError> LocalStore::get(std::string_view key) const {
  Txn txn;
  int rc = txn.begin(db_->env, true);
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Transaction, rc));
  MDB_val k = as_val(key), v;
  rc = mdb_get(txn.get(), db_->dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<entry::Entry>();
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Storage, rc));

  // The value is read in place from the map while the transaction is open.
  std::string scratch;
  const auto json = encoding::decode_stored_view(as_view(v), encoding::unix_nanos(), scratch);
  if (!json) {
    // A read transaction cannot delete, so the job goes to the runner. It takes its own copy of
    // the key and a share of the database, because it may run after this call has returned and the
    // caller's key is gone.
    db_->runner([db = db_, k = std::string(key)] { remove_if_dead(*db, k); });
    return std::optional<entry::Entry>();
  }
  auto e = entry::from_json(*json);
  if (!e) return util::unexpected(StoreError(StoreError::Kind::Corrupt, e.error().to_string()));
  return std::optional<entry::Entry>(std::move(*e));
}

namespace {

// The stored value of an entry: expiry prefix and (compressed) JSON.
util::Result<std::string, StoreError> encode_entry(const entry::Entry& e, util::Duration ttl, bool compress,
                                                   std::chrono::system_clock::time_point now) {
  std::string json;
  json.reserve(128);
  if (auto w = entry::write_json(e, json); !w)
    return util::unexpected(StoreError(StoreError::Kind::Corrupt, w.error().to_string()));
  // Only an entry that expires depends on the clock; with a zero TTL a time before 1970 does not
  // stop the write.
  if (!ttl.is_zero() && now.time_since_epoch().count() < 0)
    return util::unexpected(StoreError(StoreError::Kind::Storage, "clock before epoch"));
  return encoding::encode_stored_value(encoding::expires_at_nano(ttl, now), json, compress);
}

}  // namespace

util::Result<void, StoreError> LocalStore::put(const entry::Entry& e) const {
  // Encoding comes first, so LMDB's single write lock is held only for the insert and the commit.
  auto value = encode_entry(e, ttl_, compress_, std::chrono::system_clock::now());
  if (!value) return util::unexpected(value.error());

  Txn txn;
  int rc = txn.begin(db_->env, false);
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Transaction, rc));
  MDB_val k = as_val(e.key), v = as_val(*value);
  if ((rc = mdb_put(txn.get(), db_->dbi, &k, &v, 0)) != 0)
    return util::unexpected(mdb_error(StoreError::Kind::Storage, rc));
  if ((rc = txn.commit()) != 0) return util::unexpected(mdb_error(StoreError::Kind::Commit, rc));
  return {};
}

std::vector<util::Result<void, StoreError>> LocalStore::put_many(std::span<const entry::Entry> entries) const {
  std::vector<const entry::Entry*> ptrs;
  ptrs.reserve(entries.size());
  // These point into the caller's span and are used only during this call.
  for (const auto& e : entries) ptrs.push_back(&e);
  return put_many(std::span<const entry::Entry* const>(ptrs));
}

std::vector<util::Result<void, StoreError>> LocalStore::put_many(std::span<const entry::Entry* const> entries) const {
  std::vector<util::Result<void, StoreError>> out(entries.size());
  // Encoding (and compressing) happens before the write lock is taken.
  std::vector<std::string> values(entries.size());
  // One clock reading serves the whole batch, so its entries are encoded against the same moment.
  const auto now = std::chrono::system_clock::now();
  bool any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto value = encode_entry(*entries[i], ttl_, compress_, now);
    if (!value) {
      out[i] = util::unexpected(value.error());
      continue;
    }
    values[i] = std::move(*value);
    any = true;
  }
  // With nothing encoded the write lock is never taken; an empty batch also ends here.
  if (!any) return out;

  Txn txn;
  int rc = txn.begin(db_->env, false);
  if (rc != 0) {
    // Entries that failed to encode keep their own error; the rest take this one.
    for (auto& r : out)
      if (r) r = util::unexpected(mdb_error(StoreError::Kind::Transaction, rc));
    return out;
  }
  bool stored = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!out[i]) continue;
    MDB_val k = as_val(entries[i]->key), v = as_val(values[i]);
    // A key the table cannot hold fails alone; the transaction stays usable.
    if ((rc = mdb_put(txn.get(), db_->dbi, &k, &v, 0)) != 0)
      out[i] = util::unexpected(mdb_error(StoreError::Kind::Storage, rc));
    else stored = true;
  }
  // No row went in, so there is nothing to commit and the results already hold the errors.
  if (!stored) return out;
  if ((rc = txn.commit()) != 0) {
    // Success recorded before the commit was provisional: when the commit fails none of the rows
    // are kept, so those results turn into errors while earlier errors stay as they were.
    for (auto& r : out)
      if (r) r = util::unexpected(mdb_error(StoreError::Kind::Commit, rc));
  }
  return out;
}

util::Result<std::uint64_t, StoreError> LocalStore::count() const {
  Txn txn;
  int rc = txn.begin(db_->env, true);
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Transaction, rc));
  MDB_stat st;
  if ((rc = mdb_stat(txn.get(), db_->dbi, &st)) != 0) return util::unexpected(mdb_error(StoreError::Kind::Table, rc));
  // LMDB keeps this number in the table's statistics, so no rows are walked.
  return static_cast<std::uint64_t>(st.ms_entries);
}

util::Result<void, StoreError> LocalStore::remove(std::string_view key) const {
  Txn txn;
  int rc = txn.begin(db_->env, false);
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Transaction, rc));
  MDB_val k = as_val(key);
  rc = mdb_del(txn.get(), db_->dbi, &k, nullptr);
  // Returns without a commit, since nothing changed.
  if (rc == MDB_NOTFOUND) return {};
  if (rc != 0) return util::unexpected(mdb_error(StoreError::Kind::Storage, rc));
  if ((rc = txn.commit()) != 0) return util::unexpected(mdb_error(StoreError::Kind::Commit, rc));
  return {};
}

// The background writer, shared by every copy of a Store. It holds the
// LocalStore or RedisStore itself, never a Store, so nothing owns itself.
struct Store::Behind {
  // Taken only while enabling the writer; other calls read the atomic pointer and never wait on
  // it.
  std::mutex mu;
  std::unique_ptr<WriteBehind> owner;
  // Null until a writer is enabled, then unchanged for the life of this block. It is stored with
  // release order after the writer is built, so a thread that sees the pointer through get() also
  // sees the finished object.
  std::atomic<WriteBehind*> writer{nullptr};

  WriteBehind* get() const { return writer.load(std::memory_order_acquire); }
};

Store::Store(LocalStore s) : v_(std::move(s)), behind_(std::make_shared<Behind>()) {}
Store::Store(redis_store::RedisStore s) : v_(std::move(s)), behind_(std::make_shared<Behind>()) {}

util::Result<std::optional<entry::Entry>, StoreError> Store::get(std::string_view key) const {
  // behind_ is empty in a moved-from Store, hence the double test. The queue is asked before the
  // store because a queued entry is newer than a stored one under the same key.
  if (WriteBehind* w = behind_ ? behind_->get() : nullptr) {
    if (auto e = w->pending(key)) return std::optional<entry::Entry>(*e);
  }
  // Both stores offer the same get, so one generic lambda serves whichever the variant holds.
  return std::visit([&](const auto& s) { return s.get(key); }, v_);
}

util::Result<void, StoreError> Store::put(const entry::Entry& e) const {
  if (WriteBehind* w = behind_ ? behind_->get() : nullptr) return w->write_now(e);
  return std::visit([&](const auto& s) { return s.put(e); }, v_);
}

util::Result<std::uint64_t, StoreError> Store::count() const {
  return std::visit([&](const auto& s) { return s.count(); }, v_);
}

void Store::enable_write_behind() { enable_write_behind(WriteBehindLimits{}); }

void Store::enable_write_behind(const WriteBehindLimits& limits) {
  std::lock_guard l(behind_->mu);
  // A repeated call keeps the existing writer, whose raw pointer other threads may already be
  // using; its limits stay those of the first call.
  if (behind_->owner) return;
  behind_->owner = std::visit([&](const auto& s) { return std::make_unique<WriteBehind>(s, limits); }, v_);
  behind_->writer.store(behind_->owner.get(), std::memory_order_release);
}

bool Store::writes_behind() const { return behind_ && behind_->get() != nullptr; }

// The entry and callback are taken by value because, once queued, they have to outlive the
// caller's own.
void Store::put_behind(entry::Entry e, WriteDone done) const {
  if (WriteBehind* w = behind_ ? behind_->get() : nullptr) {
    w->enqueue(std::move(e), std::move(done));
    return;
  }
  const auto result = std::visit([&](const auto& s) { return s.put(e); }, v_);
  // Calling an empty std::function throws, so a caller that passed no callback is skipped.
  if (done) done(result);
}

bool Store::queue_behind(entry::Entry& e, WriteDone& done) const {
  WriteBehind* w = behind_ ? behind_->get() : nullptr;
  return w != nullptr && w->try_enqueue(e, done);
}

void Store::flush() const {
  if (WriteBehind* w = behind_ ? behind_->get() : nullptr) w->flush();
}

util::Duration Store::ttl() const {
  return std::visit([](const auto& s) { return s.ttl(); }, v_);
}

}  // namespace zentu::cache::store
