#include "mcp/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zentu::mcp::wrap {

util::Result<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const std::vector<std::string>& command) {
  if (command.empty()) return util::unexpected(std::string("empty command"));
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return util::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return util::unexpected(std::string(std::strerror(err)));
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The dup2 copies keep no close-on-exec flag; the originals close at exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // The child starts with the default SIGPIPE action and no blocked signals,
  // whatever the wrapper set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own, so that whatever the server starts (a
  // launcher's real server, a shell's children) can be stopped with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return util::unexpected(std::string(std::strerror(rc)));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
}

ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

int ChildProcess::take_stdin() {
  std::lock_guard lock(mu_);
  return std::exchange(stdin_, -1);
}

int ChildProcess::take_stdout() {
  std::lock_guard lock(mu_);
  return std::exchange(stdout_, -1);
}

bool ChildProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  // Until it is reaped the pid stays the child's, even after it exited.
  if (reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::signal_group(int sig) {
  std::lock_guard lock(mu_);
  // The group keeps the child's pid as its id while the child is not
  // reaped, or while any member lives; after both, the id may be reused.
  if (reaped_) return false;
  return ::kill(-pid_, sig) == 0;
}

bool ChildProcess::running() {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

bool ChildProcess::try_reap() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

}  // namespace zentu::mcp::wrap
