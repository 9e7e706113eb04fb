/*
 * Reads, changes and compares the pins kept in the state directory. Writes all go through
 * update(): it creates the directory, takes the lock, loads, runs the caller's change and saves,
 * so save() and pin_servers() are just changes handed to it. load_checked() returns the reason a
 * file could not be read next to an empty set, and save_locked() uses that reason to refuse the
 * write. detect_drift() touches no file and works on a set already loaded.
 */
#include "posture/pins.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "flight_recorder/event.hpp"
#include "posture/files.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace zentu::posture::pins {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kLockWait{10};
constexpr std::chrono::milliseconds kLockRetry{10};

struct Loaded {
  PinSet set;
  // Set when a file exists that is not a readable pins file.
  std::optional<std::string> problem;
};

Loaded load_checked(const fs::path& state_dir) {
  const fs::path path = pins_path(state_dir);
  auto file = files::read_regular(path);
  // A missing file is no problem, so the first save may create it; the failures below set one.
  if (file.status == files::ReadStatus::Missing) return {};
  if (file.status != files::ReadStatus::Ok) return {{}, file.error};
  if (!util::unicode::is_valid_utf8(file.content)) return {{}, "not UTF-8 text"};
  auto set = json::read_text<PinSet>(file.content);
  if (!set) return {{}, set.error().to_string()};
  return {std::move(*set), std::nullopt};
}

// The exclusive lock on "pins.json.lock", held while the object lives. The
// lock file stays: removing it would let two writers lock different files.
class Lock {
 public:
  static util::Result<Lock, std::string> acquire(const fs::path& state_dir) {
    // A file of its own, because a save replaces pins.json: a lock on that would stay with the old
    // file while the next writer locked the new one.
    const fs::path path = state_dir / "pins.json.lock";
    // A flock lock belongs to the open file description, which children inherit; without O_CLOEXEC
    // a program started meanwhile could keep the lock after this descriptor is closed.
    Lock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (lock.fd_ < 0) return util::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // Non-blocking attempts keep the wait bounded. The first comes before any look at the
    // deadline; after that a busy lock or a signal costs a 10 ms pause, so at most about 1000
    // attempts fit in the 10 s.
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return util::unexpected("cannot lock " + path.string() + ": " + std::strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline)
        return util::unexpected("timed out after " + std::to_string(kLockWait.count()) + " s waiting for the lock on " +
                                path.string());
      std::this_thread::sleep_for(kLockRetry);
    }
    return lock;
  }
  // The source is left with -1, so its destructor closes nothing; otherwise returning from
  // acquire() would release the lock.
  Lock(Lock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Lock& operator=(Lock&&) = delete;
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_;
};

util::Result<void, std::string> create_state_dir(const fs::path& state_dir) {
  // create_directories reports an error for an empty path.
  if (state_dir.empty()) return {};  // the current directory
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return util::unexpected("cannot create " + state_dir.string() + ": " + ec.message());
  return {};
}

// Under the lock: refuses to replace a file that is not a readable pins
// file, since its content would be lost.
util::Result<void, std::string> save_locked(const fs::path& state_dir, const PinSet& set,
                                            const std::optional<std::string>& problem) {
  const fs::path path = pins_path(state_dir);
  if (problem)
    return util::unexpected(path.string() + " is not a readable pins file (" + *problem + "); it was left unchanged");
  return util::file::write_atomic(path, to_json(set));
}

}  // namespace

fs::path pins_path(const fs::path& state_dir) { return state_dir / "pins.json"; }

// Takes no lock: since a save replaces the file atomically, a reader sees either the old or the
// new content whole.
PinSet load(const fs::path& state_dir) { return load_checked(state_dir).set; }

std::string to_json(const PinSet& set) {
  std::string compact;
  json::write_record(set, compact);
  return json::pretty_from_compact(compact);
}

util::Result<void, std::string> update(const fs::path& state_dir, const std::function<bool(PinSet&)>& change) {
  // Keeps the promise that `change` runs once even without a lock; its answer is ignored, as
  // nothing can be saved.
  auto unlocked = [&](std::string error) -> util::Result<void, std::string> {
    PinSet set = load(state_dir);
    change(set);
    return util::unexpected(std::move(error));
  };
  // The directory comes first because the lock file lives in it.
  if (auto made = create_state_dir(state_dir); !made) return unlocked(made.error());
  auto lock = Lock::acquire(state_dir.empty() ? fs::path(".") : state_dir);
  if (!lock) return unlocked(lock.error());
  // Loaded only once the lock is held, so the change builds on what the previous writer saved.
  Loaded loaded = load_checked(state_dir);
  // `change` must not call update() or save() on the same directory: the inner call opens its own
  // descriptor, waits out the 10 s and fails. When it returns false, an unreadable file goes
  // unreported.
  if (!change(loaded.set)) return {};
  return save_locked(state_dir, loaded.set, loaded.problem);
}

util::Result<void, std::string> save(const fs::path& state_dir, const PinSet& set) {
  return update(state_dir, [&](PinSet& current) {
    current = set;
    return true;
  });
}

util::Result<std::size_t, std::string> pin_servers(const fs::path& state_dir,
                                                   const std::vector<McpServerRecord>& records) {
  auto saved = update(state_dir, [&](PinSet& set) {
    for (const auto& r : records) {
      // Creates the entry if absent and leaves the tool digests of an existing one alone. Of two
      // records with the same key, the later one wins.
      ServerPin& pin = set.servers[r.client + ":" + r.name];
      pin.config_digest = r.config_digest;
      pin.executable_digest = r.executable_digest;
      pin.pinned_at = flight_recorder::now_rfc3339();
    }
    return true;
  });
  if (!saved) return util::unexpected(saved.error());
  return records.size();
}

std::vector<Finding> detect_drift(const PinSet& set, const std::vector<McpServerRecord>& records) {
  std::vector<Finding> out;
  for (const auto& r : records) {
    const std::string key = r.client + ":" + r.name;
    auto it = set.servers.find(key);
    if (it == set.servers.end()) continue;
    const ServerPin& pin = it->second;
    // Only the pinned side may be empty here: pinned "aa" against an empty record digest is drift,
    // while for executables below an empty digest on either side means no comparison.
    if (!pin.config_digest.empty() && pin.config_digest != r.config_digest)
      out.push_back({Severity::Critical, "MCP_CONFIG_DRIFT", key,
                     "server config changed since it was pinned (" + pin.config_digest + " → " + r.config_digest +
                         ") — command/args/url/env differ from the approved baseline"});
    if (!pin.executable_digest.empty() && !r.executable_digest.empty() && pin.executable_digest != r.executable_digest)
      out.push_back({Severity::Critical, "MCP_EXEC_DRIFT", key,
                     "server executable changed since it was pinned (" + pin.executable_digest + " → " +
                         r.executable_digest + ")"});
  }
  return out;
}

}  // namespace zentu::posture::pins
