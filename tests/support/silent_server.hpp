#pragma once
// A loopback address that takes connections and never answers: the kernel
// completes the handshakes of a listening socket that nobody accepts from or
// reads, so a client connects and then waits for a reply. A test can also
// take the first connection to see when a request has arrived and whether
// its client has given up on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace zentu::test {

class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Takes connections in the order they came until one whose client has
  // sent something and still waits for the answer (connections it has
  // already given up on are closed), and keeps that one open and
  // unanswered; false when none came within `limit`. What was sent is
  // dropped.
  bool wait_for_request(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
    };
    for (;;) {
      if (peer_ >= 0) ::close(peer_);
      peer_ = -1;
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, left()) <= 0) return false;
      peer_ = ::accept(fd_, nullptr, nullptr);
      if (peer_ < 0) return false;
      pollfd in{peer_, POLLIN, 0};
      if (::poll(&in, 1, left()) <= 0) return false;
      if (!peer_closed()) return true;
    }
  }

  // Whether the client of the connection kept by wait_for_request has
  // closed it, without waiting; what it sent meanwhile is dropped.
  bool peer_closed() {
    char buf[4096];
    for (;;) {
      auto n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zentu::test
