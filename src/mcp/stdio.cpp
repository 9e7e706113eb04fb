/*
 * Carries bytes between descriptors and coroutines. AsyncFd settles at adoption whether the
 * reactor or a one-thread pool serves a descriptor, and both ways report results alike, so
 * LineReader and ClientOutput need not know which is used. LineReader keeps bytes read past a line
 * for its next call, while ClientOutput queues writers so that lines do not mix. Flags, buffer and
 * queue have no mutex: they rely on use from one executor.
 */
#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zentu::mcp::wrap {

namespace asio = boost::asio;
// Errors come back as values in the tuple instead of exceptions, so a failed read, write or
// cancelled timer is handled by ordinary tests.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct AsyncFd::Impl {
  http::Executor ex;
  int fd = -1;
  // Pipes, sockets and terminals go through the reactor. What it cannot
  // watch (regular files, /dev/null) never makes a read or write wait for
  // a peer, so plain calls on a thread of its own serve those.
  std::optional<asio::posix::stream_descriptor> desc;
  // Set exactly when `desc` is empty; reads and writes choose their path by that.
  std::unique_ptr<http::BlockingPool> pool;
  // Never reset. It is tested before and after each wait, so a result arriving after cancel() is
  // dropped, also from a pool call, which runs to its own end.
  bool cancelled = false;
  bool closed = false;
};

AsyncFd::AsyncFd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<AsyncFd> AsyncFd::adopt(const http::Executor& ex, int fd) {
  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->fd = fd;
  asio::posix::stream_descriptor desc(ex);
  boost::system::error_code ec;
  desc.assign(fd, ec);
  // After a failed assign the local `desc` does not own `fd`, so its destructor leaves it open and
  // close() must close it directly.
  if (!ec) impl->desc.emplace(std::move(desc));
  else impl->pool = std::make_unique<http::BlockingPool>(1);
  return std::shared_ptr<AsyncFd>(new AsyncFd(std::move(impl)));
}

AsyncFd::~AsyncFd() { close(); }

Task<std::optional<std::size_t>> AsyncFd::read_some(char* buf, std::size_t size) {
  Impl& d = *impl_;
  if (d.cancelled || d.closed) co_return std::nullopt;
  if (d.desc) {
    auto [ec, n] = co_await d.desc->async_read_some(asio::buffer(buf, size), tuple_awaitable);
    // The reactor reports the end as an error; it becomes 0 here, as ::read gives it.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec || d.cancelled) co_return std::nullopt;
    co_return n;
  }
  // The job runs on another thread and works on copies, not on Impl. The caller's buffer must stay
  // alive until the await ends.
  const int fd = d.fd;
  const ssize_t n = co_await d.pool->run([fd, buf, size] {
    ssize_t r;
    do r = ::read(fd, buf, size);
    while (r < 0 && errno == EINTR);
    return r;
  });
  if (n < 0 || d.cancelled) co_return std::nullopt;
  co_return static_cast<std::size_t>(n);
}

Task<bool> AsyncFd::write_all(std::string_view a, std::string_view b) {
  Impl& d = *impl_;
  if (d.cancelled || d.closed) co_return false;
  if (d.desc) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(*d.desc, parts, tuple_awaitable);
    co_return !ec && !d.cancelled;
  }
  const int fd = d.fd;
  const bool ok = co_await d.pool->run([fd, a, b]() mutable {
    // A write may be partial, so both views shrink by what went out. With 5 bytes in `a` and 1 in
    // `b`, a result of 3 leaves 2 and 1; a result of 5 empties `a` and leaves `b` whole.
    while (!a.empty() || !b.empty()) {
      iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
      const ssize_t n = ::writev(fd, iov, 2);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto done = static_cast<std::size_t>(n);
      const std::size_t from_a = std::min(done, a.size());
      a.remove_prefix(from_a);
      b.remove_prefix(done - from_a);
    }
    return true;
  });
  co_return ok && !d.cancelled;
}

void AsyncFd::cancel() {
  Impl& d = *impl_;
  d.cancelled = true;
  boost::system::error_code ignored;
  if (d.desc) d.desc->cancel(ignored);
}

void AsyncFd::close() {
  Impl& d = *impl_;
  // The destructor calls this again after an explicit close; a second ::close could hit a number
  // already reused for another descriptor.
  if (d.closed) return;
  d.closed = true;
  boost::system::error_code ignored;
  // Closing through the reactor also puts the descriptor back in blocking
  // mode, as the peer that shares it (a terminal) expects.
  if (d.desc) d.desc->close(ignored);
  else ::close(d.fd);
}

Task<LineReader::Line> LineReader::next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      Line line;
      // A whole line can still be too long here: a buffer just under the limit passes the check
      // below, and the next read may add up to 8192 bytes, line feed included.
      if (nl - start_ > kMaxLine) {
        line.status = Line::Status::TooLong;
        IdScanner scan;
        scan.feed(std::string_view(buf_).substr(start_, nl - start_));
        line.id = scan.id();
      } else {
        line.status = Line::Status::Ok;
        std::size_t end = nl;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        line.text.assign(buf_, start_, end - start_);
      }
      start_ = nl + 1;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      co_return line;
    }
    // Bytes searched once are not searched again after the next read.
    scanned = buf_.size();
    if (buf_.size() - start_ > kMaxLine) {
      // Too long to hold: drop what there is and skip to the line's end,
      // reading its id on the way.
      IdScanner scan;
      scan.feed(std::string_view(buf_).substr(start_));
      buf_.clear();
      start_ = scanned = 0;
      for (;;) {
        char chunk[kBuffer];
        auto n = co_await fd_->read_some(chunk, sizeof chunk);
        if (!n) co_return Line{Line::Status::Error, {}, {}};
        if (*n == 0) {
          // The cut-off line is still reported as too long; the next call finds the buffer empty
          // and returns End.
          eof_ = true;
          co_return Line{Line::Status::TooLong, {}, scan.id()};
        }
        const std::string_view got(chunk, *n);
        const std::size_t end = got.find('\n');
        // Without a line feed `end` is npos, and substr then takes the whole chunk.
        scan.feed(got.substr(0, end));
        if (end != std::string_view::npos) {
          buf_.assign(got.substr(end + 1));
          co_return Line{Line::Status::TooLong, {}, scan.id()};
        }
      }
    }
    if (eof_) {
      if (start_ == buf_.size()) co_return Line{Line::Status::End, {}, {}};
      Line last{Line::Status::Ok, buf_.substr(start_), {}};
      if (!last.text.empty() && last.text.back() == '\r') last.text.pop_back();
      buf_.clear();
      start_ = 0;
      co_return last;
    }
    // Used bytes are moved out only once they fill at least half the buffer, which limits copying.
    // With 10000 bytes and `start_` at 6000, 4000 remain and `scanned` drops to 4000.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    // Reads straight into the string's tail, then trims it to what arrived. The buffer must not
    // change during the await, so calls to next() must not overlap.
    buf_.resize(old + kBuffer);
    auto n = co_await fd_->read_some(buf_.data() + old, kBuffer);
    buf_.resize(old + (n ? *n : 0));
    if (!n) co_return Line{Line::Status::Error, {}, {}};
    if (*n == 0) eof_ = true;
  }
}

struct ClientOutput::Waiter {
  // The expiry is never reached in practice; a waiter wakes by cancellation.
  explicit Waiter(const http::Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

Task<bool> ClientOutput::write_line(std::string_view line) {
  if (locked_) {
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
    while (!w->granted) (void)co_await w->timer.async_wait(tuple_awaitable);
  }
  locked_ = true;
  const bool ok = co_await fd_->write_all(line, "\n");
  // The lock goes straight to the next writer in line.
  if (waiters_.empty()) {
    locked_ = false;
  } else {
    auto next = std::move(waiters_.front());
    // `locked_` stays true during the handover, so a writer arriving before the woken one resumes
    // has to queue behind it.
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
  co_return ok;
}

// The copy gets the lowest free number from 3 up, so it cannot land on a standard stream, and
// closing it leaves the original open.
int own_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

Task<void> write_line(ClientOutput& out, std::string_view line) { (void)co_await out.write_line(line); }

}  // namespace zentu::mcp::wrap
