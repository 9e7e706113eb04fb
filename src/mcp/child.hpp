#pragma once
// The wrapped MCP server as a child process: started in a process group of
// its own with its standard input and output piped to us, standard error
// and environment inherited, and signalled only through this handle, which
// never signals a child it has reaped (its pid may by then name another
// process).

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zentu::mcp::wrap {

class ChildProcess {
 public:
  // Starts command[0] (looked up in PATH) with the rest as its arguments.
  // The error is the system's text.
  static util::Result<std::shared_ptr<ChildProcess>, std::string> spawn(const std::vector<std::string>& command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The parent's ends of the pipes; the caller takes them over (each once,
  // -1 after).
  int take_stdin();
  int take_stdout();

  // Sends `sig`; false once the child has been reaped, or when it fails.
  bool signal(int sig);
  // Sends `sig` to the child's process group (the child and every process
  // it started that did not leave the group); false once the child has
  // been reaped, or when it fails.
  bool signal_group(int sig);
  // True while the child has not exited (it is not reaped by asking).
  bool running();
  // Reaps the child when it has exited; true when it has (now or before).
  bool try_reap();

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}

  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
  int stdin_;
  int stdout_;
};

}  // namespace zentu::mcp::wrap
