#pragma once
// The response cache in a Redis server. Entries are kept as their plain JSON
// text under "zentu:cache:" + key and expire in the server, so there is no
// expiry prefix, no compression, no delete and no sweep here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/entry.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace zentu::cache::store {
class StoreError;  // defined in cache/store.hpp, included at the end of this file
}

namespace zentu::cache::redis_store {

inline constexpr std::string_view kKeyPrefix = "zentu:cache:";

// How long connecting, and then each read or write of an exchange, may wait
// before the operation fails with a Redis error: an unreachable or stalled
// server costs a request this much, never more.
inline constexpr std::chrono::milliseconds kTimeout{3000};

// Where and how to connect, parsed from the URL once and never changed after.
struct ClientSettings {
  bool unix_socket = false;
  std::string host;  // TCP host (IPv6 without brackets) or the socket path
  std::uint16_t port = 6379;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::int64_t> db;
};

class RedisStore {
 public:
  // Parses the URL only; nothing is connected until the first operation.
  // Accepted: redis://[[user]:password@]host[:port][/db] and unix:///path
  // (also redis+unix:///path).
  static util::Result<RedisStore, store::StoreError> create(std::string_view url, util::Duration ttl);

  // Each operation opens its own connection, sends one command (after AUTH
  // and SELECT when the URL asks for them), reads the reply and closes. They
  // block the calling thread for the whole round trip, each step bounded by
  // kTimeout: run them on the blocking pool.
  util::Result<std::optional<entry::Entry>, store::StoreError> get(std::string_view key) const;
  // SETEX with the TTL's whole seconds (a non-zero TTL under one second counts
  // as one second), or SET when the TTL is zero.
  util::Result<void, store::StoreError> put(const entry::Entry& e) const;
  // The number of keys matching "zentu:cache:*" (KEYS, which walks the server's
  // key space).
  util::Result<std::uint64_t, store::StoreError> count() const;

  util::Duration ttl() const { return ttl_; }
  const ClientSettings& settings() const { return *client_; }

 private:
  RedisStore(std::shared_ptr<const ClientSettings> client, util::Duration ttl)
      : client_(std::move(client)), ttl_(ttl) {}

  std::shared_ptr<const ClientSettings> client_;
  util::Duration ttl_;
};

}  // namespace zentu::cache::redis_store

#include "cache/store.hpp"
