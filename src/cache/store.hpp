#pragma once
// The response-cache store: the file store on LMDB (one table "sse_cache" of
// cache key to stored value), the Redis store, and the front that holds
// whichever was configured. Operations block their calling thread and never
// log; failures are returned as StoreError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lmdb.h>

#include "cache/entry.hpp"
#include "cache/redis_store.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace zentu::cache::store {

inline constexpr std::string_view kTableName = "sse_cache";

class StoreError {
 public:
  enum class Kind : std::uint8_t { Open, Table, Transaction, Storage, Commit, Mkdir, Corrupt, Redis };

  StoreError() = default;
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // What the error carries: the database's, file system's, JSON reader's or
  // Redis client's own text.
  const std::string& detail() const { return detail_; }
  // The display text, e.g. "cache: open db: <detail>".
  std::string to_string() const;
  // The variant name followed by what it carries, e.g. `Open("...")`.
  std::string debug_string() const;
  // The underlying error for error chains; Redis errors have none.
  std::optional<std::string_view> cause() const;

 private:
  Kind kind_ = Kind::Storage;
  std::string detail_;
};

// Runs a piece of work that nobody waits for. The default starts a detached
// thread; a server hands in its blocking pool.
using BackgroundRunner = std::function<void(std::function<void()>)>;

// One open database file, shared by every clone of a LocalStore and closed
// with the last of them. Holds an exclusive lock on the file for its life, so
// another process (or a second open in this one) cannot open it.
struct Database {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  BackgroundRunner runner;

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();
};

class LocalStore {
 public:
  // Creates the parent directory when the path has one, opens or creates the
  // database file and its table.
  static util::Result<LocalStore, StoreError> open(const std::string& path, util::Duration ttl, bool compress);

  // A miss is an empty optional. A value that has expired or cannot hold an
  // entry is a miss and is deleted in the background; a live value that is not
  // an entry is Corrupt and stays.
  util::Result<std::optional<entry::Entry>, StoreError> get(std::string_view key) const;
  // Stores the entry under its own Key, replacing an earlier value.
  util::Result<void, StoreError> put(const entry::Entry& e) const;
  // Stores the entries in order in one write transaction (one disk sync),
  // encoded as `put` does; a later entry for the same key wins. One result
  // per entry: an entry that cannot be encoded or stored fails alone, the
  // others still go in; a failed commit fails every entry it held.
  std::vector<util::Result<void, StoreError>> put_many(std::span<const entry::Entry> entries) const;
  // The same over entries held elsewhere (no entry is copied).
  std::vector<util::Result<void, StoreError>> put_many(std::span<const entry::Entry* const> entries) const;
  // Rows in the table, expired ones not yet removed included.
  util::Result<std::uint64_t, StoreError> count() const;
  // Removing an absent key is not an error.
  util::Result<void, StoreError> remove(std::string_view key) const;

  util::Duration ttl() const { return ttl_; }
  bool compress() const { return compress_; }
  const std::shared_ptr<Database>& database() const { return db_; }
  // Replaces how background deletes run, for every clone. Call it before the
  // store is shared between threads.
  void set_background_runner(BackgroundRunner runner) const { db_->runner = std::move(runner); }

 private:
  LocalStore(std::shared_ptr<Database> db, util::Duration ttl, bool compress)
      : db_(std::move(db)), ttl_(ttl), compress_(compress) {}

  std::shared_ptr<Database> db_;
  util::Duration ttl_;
  bool compress_ = true;
};

// Told the outcome of one write handed to the store without waiting for it.
using WriteDone = std::function<void(const util::Result<void, StoreError>&)>;

class WriteBehind;
struct WriteBehindLimits;

// The store the rest of the system uses. Copies share the database handle or
// the Redis client settings, so all of them see the same entries; they also
// share the background writer once one is enabled, whether they were made
// before or after.
class Store {
 public:
  Store(LocalStore s);
  Store(redis_store::RedisStore s);

  // Entries handed to the background writer and not yet written are found
  // here first, so a read right after `put_behind` sees the entry.
  util::Result<std::optional<entry::Entry>, StoreError> get(std::string_view key) const;
  // Written before it returns. With a background writer, entries queued
  // before it are written first (in the same transaction), so an older
  // queued entry can never overwrite this one later.
  util::Result<void, StoreError> put(const entry::Entry& e) const;
  // Written rows only: entries still queued are not counted.
  util::Result<std::uint64_t, StoreError> count() const;

  // Starts the background writer that `put_behind` hands entries to. Call it
  // once, before the store is used from several threads; later calls do
  // nothing.
  void enable_write_behind();
  void enable_write_behind(const WriteBehindLimits& limits);
  bool writes_behind() const;
  // With the background writer: queues the entry and returns; `done` runs on
  // the writer thread once the entry is written or failed (in the caller
  // when the queue is full and the entry is written at once). Without it:
  // puts the entry and calls `done` before returning. `done` may be empty;
  // it must not call `put` or `flush` on this store.
  void put_behind(entry::Entry e, WriteDone done) const;
  // Hands the entry to the background writer when it has room and returns
  // true; otherwise (no writer, or its queue is full) returns false and
  // leaves `e` and `done` with the caller, whose `put_behind` would then
  // write in place.
  bool queue_behind(entry::Entry& e, WriteDone& done) const;
  // Returns once every entry queued before the call is written and its
  // `done` has run. Nothing to do without the background writer.
  void flush() const;

  util::Duration ttl() const;
  const LocalStore* local() const { return std::get_if<LocalStore>(&v_); }
  const redis_store::RedisStore* redis() const { return std::get_if<redis_store::RedisStore>(&v_); }

 private:
  struct Behind;

  std::variant<LocalStore, redis_store::RedisStore> v_;
  std::shared_ptr<Behind> behind_;
};

}  // namespace zentu::cache::store
