#pragma once
// Runs the real binary for end-to-end tests: environment overrides, standard
// output and error captured through pipes, signals through the child's pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zentu::test {

class ChildProcess {
 public:
  // `env` entries replace or add variables; a value of nullopt removes one.
  // Standard input is /dev/null, or with `piped_stdin` a pipe the test
  // writes with write_stdin() and ends with close_stdin().
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd = "",
               bool piped_stdin = false) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) merged[k] = *v;
      else merged.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    if (piped_stdin && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (piped_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (piped_stdin) {
      ::close(in[0]);
      in_fd_ = in[1];
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
  }

  // Writes to the piped standard input; false once it is closed or broken.
  bool write_stdin(std::string_view data) {
    while (in_fd_ >= 0 && !data.empty()) {
      const ssize_t n = ::write(in_fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return in_fd_ >= 0;
  }
  void close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // The next line of standard output after those taken before (without its
  // line feed), waiting at most `timeout`; none when it does not come.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    auto nl = out_.find('\n', taken_);
    if (nl == std::string::npos) {
      const std::size_t from = out_.size();
      if (!wait_for_output_from(from, "\n", timeout)) return std::nullopt;
      nl = out_.find('\n', taken_);
    }
    std::string line = out_.substr(taken_, nl - taken_);
    taken_ = nl + 1;
    return line;
  }

  bool started() const { return pid_ > 0; }
  // A child that never started has no pid: kill(-1) or waitpid(-1) would
  // reach every process of the user or any child of the test.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Reads standard output until it holds `needle` or the time runs out.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(out_, 0, needle, timeout);
  }
  // The same, for `needle` at or after offset `from`.
  bool wait_for_output_from(std::size_t from, const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(out_, from, needle, timeout);
  }
  // The same on standard error.
  bool wait_for_error_output(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(err_, 0, needle, timeout);
  }

  // Waits for the exit status (-1 on time-out or a signal death).
  int wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pump(20);
    }
    return -1;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool wait_for(const std::string& seen, std::size_t from, const std::string& needle,
                std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(needle, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pump(static_cast<int>(left.count()));
    }
    return true;
  }

  // Reads whatever is ready; false when nothing was read.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
          any = true;
        }
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::size_t taken_ = 0;
  bool exited_ = false;
  std::string out_, err_;
};

// The value of `name=` in a log line that contains `marker`.
inline std::optional<std::string> log_field(const std::string& log, const std::string& marker,
                                            const std::string& name) {
  auto line_start = log.find(marker);
  if (line_start == std::string::npos) return std::nullopt;
  auto line_end = log.find('\n', line_start);
  std::string line = log.substr(line_start, line_end - line_start);
  auto p = line.find(" " + name + "=");
  if (p == std::string::npos) return std::nullopt;
  p += name.size() + 2;
  auto e = line.find(' ', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace zentu::test
