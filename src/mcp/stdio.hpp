#pragma once
// The stdio side of the wrapper: descriptors read and written without
// blocking the runtime (pipes through the reactor; regular files and
// devices it cannot watch by blocking calls on a thread of their own),
// newline-delimited reading with a bound on the line, and the client output
// that keeps messages whole.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/runtime.hpp"
#include "json/json.hpp"
#include "mcp/rpc.hpp"

namespace zentu::mcp::wrap {

template <typename T>
using Task = boost::asio::awaitable<T>;

class AsyncFd {
 public:
  // Takes over `fd`; all use must be on `ex`, a single-threaded executor.
  static std::shared_ptr<AsyncFd> adopt(const http::Executor& ex, int fd);
  ~AsyncFd();
  AsyncFd(const AsyncFd&) = delete;
  AsyncFd& operator=(const AsyncFd&) = delete;

  // Bytes read into `buf`; 0 at the end; none on an error or after cancel().
  Task<std::optional<std::size_t>> read_some(char* buf, std::size_t size);
  // Writes `a` then `b` whole; false when the descriptor refused.
  Task<bool> write_all(std::string_view a, std::string_view b = {});
  // Ends the waits in progress (reads and writes then fail); later calls fail.
  void cancel();
  // Closes the descriptor (the peer sees the end).
  void close();

  struct Impl;

 private:
  explicit AsyncFd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LineReader {
 public:
  static constexpr std::size_t kBuffer = 8192;
  // Lines longer than this are skipped, not held.
  static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

  struct Line {
    enum class Status { Ok, TooLong, End, Error } status = Status::End;
    std::string text;  // without its "\n" or "\r\n"
    // TooLong: the id of the object the line opened with, when it has one
    // (so that the request, or the request it answers, can be answered).
    std::optional<json::Value> id;
  };

  explicit LineReader(std::shared_ptr<AsyncFd> fd) : fd_(std::move(fd)) {}
  // The next line; a last line without a line feed counts. TooLong: the line
  // was skipped to its end (its text is empty), its id read on the way.
  Task<Line> next();

 private:
  std::shared_ptr<AsyncFd> fd_;
  std::string buf_;
  std::size_t start_ = 0;  // where unread bytes begin in buf_
  bool eof_ = false;
};

// The wrapper's standard output: one message at a time, whole (its bytes
// and a line feed in one write), behind an asynchronous lock that a writer
// holds across its awaited write. For tasks on one executor.
class ClientOutput {
 public:
  explicit ClientOutput(std::shared_ptr<AsyncFd> fd) : fd_(std::move(fd)) {}
  // False when the line could not be written.
  Task<bool> write_line(std::string_view line);
  AsyncFd& fd() { return *fd_; }

 private:
  struct Waiter;
  std::shared_ptr<AsyncFd> fd_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A copy of one of our own descriptors (standard input or output), kept
// from children; -1 when it cannot be made.
int own_copy(int fd);

// The line and "\n" to the client; a failure is ignored.
Task<void> write_line(ClientOutput& out, std::string_view line);

}  // namespace zentu::mcp::wrap
