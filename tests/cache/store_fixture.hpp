#pragma once
// Helpers for the cache-store tests: a scratch folder, raw rows written
// straight into a store file, and a private redis-server on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <lmdb.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace zentu::cache::test {

// The shared scratch folder, named after the cache tests.
class TempDir : public ::zentu::test::TempDir {
 public:
  TempDir() : ::zentu::test::TempDir("zentu-cache") {}
};

// Writes rows into the "sse_cache" table of a database file that no store
// has open, so tests can plant values the store itself would never write.
inline void seed_raw(const std::string& path, const std::vector<std::pair<std::string, std::string>>& rows) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, "sse_cache", MDB_CREATE, &dbi), 0);
  for (const auto& [k, v] : rows) {
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    MDB_val val{v.size(), const_cast<char*>(v.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// Reads one raw row back from a file that no store has open.
inline std::optional<std::string> read_raw(const std::string& path, const std::string& k) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 4);
  std::optional<std::string> out;
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644) == 0) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
      if (mdb_dbi_open(txn, "sse_cache", 0, &dbi) == 0) {
        MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
        if (mdb_get(txn, dbi, &key, &val) == 0) out.emplace(static_cast<const char*>(val.mv_data), val.mv_size);
      }
      mdb_txn_abort(txn);
    }
  }
  mdb_env_close(env);
  return out;
}

// An 8-byte big-endian expiry prefix.
inline std::string prefix(std::int64_t expiry) {
  std::string p(8, '\0');
  const auto u = static_cast<std::uint64_t>(expiry);
  for (int i = 0; i < 8; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>(u >> (56 - 8 * i));
  return p;
}

inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A redis-server of our own on a free loopback port, without persistence,
// stopped (SIGTERM, then reaped) when the object goes.
class RedisServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/redis-server";

  static bool available() { return ::access(kBinary, X_OK) == 0; }

  RedisServer() {
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = free_loopback_port();
      const std::string port = std::to_string(port_);
      std::vector<std::string> args = {kBinary,  "--port",     port,           "--bind", "127.0.0.1",
                                       "--save", "",           "--appendonly", "no",     "--daemonize",
                                       "no",     "--loglevel", "warning",      "--dir",  dir_.path().string()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Its start-up banner would only clutter the test output.
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      const int rc = ::posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) continue;
      if (wait_ready(pid)) {
        pid_ = pid;
      } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~RedisServer() { stop(); }

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Runs one command on a fresh connection; the reply as text ("" for nil).
  std::string run(const std::vector<std::string>& args) const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    std::string out;
    if (r != nullptr) {
      if (r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
      else if (r->str != nullptr) out.assign(r->str, r->len);
      freeReplyObject(r);
    }
    redisFree(c);
    return out;
  }

 private:
  bool wait_ready(pid_t pid) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that could not bind exits; do not wait for it.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      redisContext* c = redisConnect("127.0.0.1", port_);
      if (c != nullptr && c->err == 0) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        const bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
        if (r != nullptr) freeReplyObject(r);
        redisFree(c);
        if (ok) return true;
      } else if (c != nullptr) {
        redisFree(c);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zentu::cache::test
