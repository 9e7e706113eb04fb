#pragma once
// Socket plumbing shared by the server's and the client's HTTP/1.1 code (and
// only by them: it includes Asio and Beast).
//
// Writes go straight to the socket; only what the kernel cannot take at once
// waits for the reactor. Reads are one reactor wait and one read per
// readiness, into a buffer sized for what is expected. An operation that
// completes at once inside Asio still goes through the scheduler, which
// polls the reactor once more (a system call) before resuming the caller:
// on the request road that cost more than the work itself.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace zentu::http::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What one read asks for at least: a whole request head with a small body,
// or a whole upstream answer of the usual size, in one go.
inline constexpr std::size_t kReadSize = 4096;
// What one read asks for at most, however much is expected.
inline constexpr std::size_t kMaxReadSize = 1 << 20;

// The one deadline a socket is under at a time, or none. When it passes,
// the socket's pending operations are cancelled (and `expired()` turns
// true). The timer is re-armed only when a deadline comes earlier than the
// one it is armed for, so moving a deadline later, which happens on every
// request, costs nothing; an armed timer that finds its deadline moved
// arms itself again for it. A connection on a multi-threaded executor may
// see its timer fire on another thread than its own: the state is locked.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~Deadline() {
    std::lock_guard lock(state_->mu);
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void expire_at(Clock::time_point at) {
    std::lock_guard lock(state_->mu);
    state_->deadline = at;
    state_->expired = false;
    if (!state_->armed || at < state_->armed_for) arm(state_, at);
  }
  void expire_after(Clock::duration d) { expire_at(Clock::now() + d); }
  void clear() {
    std::lock_guard lock(state_->mu);
    state_->deadline = Clock::time_point::max();
  }
  // True once the deadline set last has passed and cancelled the socket.
  bool expired() const {
    std::lock_guard lock(state_->mu);
    return state_->expired;
  }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
    std::mutex mu;
    tcp::socket& socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed_for{};
    bool armed = false;
    bool expired = false;
  };

  // Called with the state locked. The handler holds the state weakly: a
  // socket that has gone (or a runtime being torn down) leaves nothing for
  // it to touch.
  static void arm(const std::shared_ptr<State>& st, Clock::time_point at) {
    st->armed = true;
    st->armed_for = at;
    st->timer.expires_at(at);
    st->timer.async_wait([weak = std::weak_ptr<State>(st)](error_code ec) {
      if (ec) return;  // re-armed or destroyed
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lock(st->mu);
      if (st->armed_for > Clock::now()) return;  // re-armed for later meanwhile
      st->armed = false;
      if (st->deadline == Clock::time_point::max()) return;
      if (st->deadline > Clock::now()) {
        arm(st, st->deadline);
        return;
      }
      st->expired = true;
      error_code ignored;
      st->socket.cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// Sends every byte of `buffers` (a sequence of asio::const_buffer): straight
// to the socket, and what it cannot take now after a wait until it can.
// `written`, when given, grows by the bytes the socket took.
inline asio::awaitable<error_code> send(tcp::socket& socket, std::vector<asio::const_buffer> buffers,
                                        std::size_t* written = nullptr) {
  constexpr std::size_t kMaxIov = 64;
  std::size_t first = 0;  // the first buffer not yet sent whole
  while (first < buffers.size()) {
    iovec iov[kMaxIov];
    std::size_t count = 0;
    for (std::size_t i = first; i < buffers.size() && count < kMaxIov; ++i) {
      if (buffers[i].size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(buffers[i].data());
      iov[count].iov_len = buffers[i].size();
      ++count;
    }
    if (count == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (ec) co_return ec;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    if (written) *written += left;
    while (first < buffers.size() && left >= buffers[first].size()) left -= buffers[first++].size();
    if (left > 0) buffers[first] += left;
  }
  co_return error_code{};
}

inline asio::awaitable<error_code> send(tcp::socket& socket, asio::const_buffer one) {
  std::vector<asio::const_buffer> list(1, one);
  auto task = send(socket, std::move(list));
  co_return co_await std::move(task);
}

// Sends the whole message of a Beast serializer; `written` as for send.
template <typename Serializer>
asio::awaitable<error_code> send_message(tcp::socket& socket, Serializer& sr, std::size_t* written = nullptr) {
  std::vector<asio::const_buffer> buffers;
  while (!sr.is_done()) {
    error_code ec;
    std::size_t size = 0;
    buffers.clear();
    sr.next(ec, [&](error_code&, const auto& seq) {
      for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
        const asio::const_buffer b(*it);
        buffers.push_back(b);
        size += b.size();
      }
    });
    if (ec) co_return ec;
    auto task = send(socket, buffers, written);
    auto sent = co_await std::move(task);
    if (sent) co_return sent;
    sr.consume(size);
  }
  co_return error_code{};
}

// One read into `buffer`, asking for room for `expected` more bytes (within
// kReadSize and kMaxReadSize). Completes when bytes have arrived, or with
// the error (end of stream included).
inline asio::awaitable<error_code> read_once(tcp::socket& socket, beast::flat_buffer& buffer,
                                             std::size_t expected = kReadSize) {
  std::size_t want = std::min(std::max(expected, kReadSize), kMaxReadSize);
  const std::size_t room = buffer.capacity() - buffer.size();
  if (room > want) want = room;  // no use leaving room unused
  if (want > buffer.max_size() - buffer.size()) co_return beast::http::error::buffer_overflow;
  auto [ec, n] = co_await socket.async_read_some(buffer.prepare(want), tuple_awaitable);
  buffer.commit(n);
  co_return ec;
}

}  // namespace zentu::http::wire
