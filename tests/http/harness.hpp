#pragma once
// A server on a loopback port run by its own worker threads, and a blocking
// raw-socket client that sees the exact bytes on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/runtime.hpp"
#include "http/server.hpp"

namespace zentu::http::testing {

// An io_context with worker threads, stopped and joined on destruction.
class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : workers_) t.join();
  }
  Executor executor() { return ioc_.get_executor(); }

  // Runs a task to completion from the test thread.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(ioc_, std::move(task), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
    return f.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

class TestServer {
 public:
  explicit TestServer(Router router, ConnectionLimits limits = {}) {
    auto bound = Server::bind(loop_.executor(), SocketAddress{"127.0.0.1", 0}, std::move(router), limits);
    if (!bound) throw std::runtime_error(bound.error());
    server_ = bound.value();
    boost::asio::co_spawn(loop_.executor(), server_->serve(),
                          [this](std::exception_ptr, util::Result<void, std::string>) { done_.set_value(); });
  }
  ~TestServer() {
    server_->stop();
    finished().wait();
  }
  std::uint16_t port() const { return server_->local_address().port; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  Server& server() { return *server_; }
  Loop& loop() { return loop_; }
  std::shared_future<void> finished() { return fut_; }

 private:
  Loop loop_;
  std::shared_ptr<Server> server_;
  std::promise<void> done_;
  std::shared_future<void> fut_ = done_.get_future().share();
};

// A blocking TCP client on loopback.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes (or the 10 s receive time-out).
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Exactly `n` more bytes (after those read_until and take_until left),
  // none when the peer closes first.
  std::optional<std::string> read_exact(std::size_t n) {
    char buf[16384];
    while (received_.size() < n) {
      auto r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return std::nullopt;
      received_.append(buf, static_cast<std::size_t>(r));
    }
    std::string out = received_.substr(0, n);
    received_.erase(0, n);
    return out;
  }
  // Reads until `marker` has arrived and takes everything up to it.
  std::string take_until(std::string_view marker) {
    read_until(marker);
    auto end = received_.find(marker);
    end = end == std::string::npos ? received_.size() : end + marker.size();
    std::string out = received_.substr(0, end);
    received_.erase(0, end);
    return out;
  }
  // Whether the peer has closed the connection, without waiting; bytes it
  // sent are left unread.
  bool peer_closed() {
    char byte;
    auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Reads until `marker` has arrived; returns everything read so far.
  std::string read_until(std::string_view marker) {
    char buf[4096];
    while (received_.find(marker) == std::string::npos) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// A stream that yields `chunks`, waiting for `gate` before every chunk after
// the first, and records its destruction.
struct Probe {
  std::atomic<int> destroyed{0};
  std::atomic<int> gate{0};  // chunks allowed past the first
  std::atomic<int> produced{0};
};

class GatedStream final : public BodyStream {
 public:
  GatedStream(std::shared_ptr<Probe> p, std::vector<std::string> chunks)
      : probe_(std::move(p)), chunks_(std::move(chunks)) {}
  ~GatedStream() override { probe_->destroyed.fetch_add(1); }
  Task<std::optional<StreamChunk>> next() override {
    if (index_ >= chunks_.size()) co_return std::nullopt;
    while (index_ > 0 && probe_->gate.load() < static_cast<int>(index_))
      co_await sleep_for(std::chrono::milliseconds(2));
    probe_->produced.fetch_add(1);
    co_return StreamChunk(chunks_[index_++]);
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
};

// Polls `cond` for up to `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace zentu::http::testing
