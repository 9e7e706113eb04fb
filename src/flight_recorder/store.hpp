#pragma once
// The governance database: one LMDB file in the state directory with the
// tables `flight_meta` (text keys: `hmac_key`, `kill_scope`) and
// `flight_events` (8-byte big-endian `seq` keys, compact event JSON values).
// An exclusive flock on the file is held for the life of the handle, so a
// second process (or a second handle in this one) fails to open it.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "flight_recorder/event.hpp"
#include "util/result.hpp"

namespace zentu::flight_recorder {

// The database file's name inside the state directory.
inline constexpr std::string_view kGovernanceDbFile = "governance.mdb";
// `state_dir` joined with kGovernanceDbFile.
std::string governance_db_path(std::string_view state_dir);

using HmacKey = std::array<unsigned char, 32>;

class GovernanceDb;

// What opening the database loads for the recorder.
struct LoadedState {
  std::shared_ptr<GovernanceDb> db;
  HmacKey key{};
  KillScope kill_scope = KillScope::None;
  std::deque<FlightEvent> ring;  // newest first, at most `capacity`
  std::string last_hash;
  std::uint64_t next_seq = 1;
};

class GovernanceDb {
 public:
  ~GovernanceDb();
  GovernanceDb(const GovernanceDb&) = delete;
  GovernanceDb& operator=(const GovernanceDb&) = delete;

  // Creates missing directories (0700) and the file (0600), loads or makes
  // the key, reads the kill scope and the newest `capacity` events.
  static util::Result<LoadedState, std::string> open(const std::string& path, std::uint64_t capacity);

  // Inserts the event under its seq and prunes by count and age, in one
  // transaction; failures are logged, never returned.
  void persist_event(const FlightEvent& event, std::uint64_t capacity, std::uint64_t max_age_secs);
  // The same for several events in one transaction (one disk sync).
  void persist_events(std::span<const std::shared_ptr<const FlightEvent>> events, std::uint64_t capacity,
                      std::uint64_t max_age_secs);
  // Stores the scope's text; failures are logged.
  void persist_kill_scope(KillScope scope);
  // Stores the scope's text; the failure's text when it could not be stored.
  util::Result<void, std::string> try_persist_kill_scope(KillScope scope);
  // Walks the stored chain from the oldest record: the count, or the first
  // failure's text.
  util::Result<std::uint64_t, std::string> verify();

  const std::string& path() const { return path_; }

 private:
  struct Impl;
  explicit GovernanceDb(std::unique_ptr<Impl> impl, std::string path);
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

namespace detail {
// Seconds since the epoch of an `at` text as the age rule reads it (year,
// month, day, hour, minute, second slices of a text of at least 20 bytes),
// or nothing when the text does not give one.
std::optional<std::int64_t> at_to_unix_secs(std::string_view at);
}  // namespace detail

}  // namespace zentu::flight_recorder
