// The flood side of the slow-client check: child processes open many
// connections to the data plane that send half a request head or a head and
// half a body and then nothing, while the parent asks /healthz of both
// listeners every 100 ms: over keep-alive connections opened before the
// flood, and over fresh connections. At the end one report: how the slow
// connections ended (refused at once, or closed quietly after how long) and
// how fast each kind of health probe was answered.
//
//   slow_clients --port DATA --control-port CONTROL [--conns N] [--procs P]
//                [--observe S]
//
// Each child holds N/P connections (so the open-file limit of one process
// need not fit them all) and watches them for S seconds (default 25).

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_client.hpp"

namespace {

using namespace zentu::bench;

struct Options {
  int port = 0;
  int control_port = 0;
  int conns = 20'000;
  int procs = 4;
  int observe = 25;
};

Options parse(int argc, char** argv) {
  Options o;
  o.port = static_cast<int>(flag(argc, argv, "--port", o.port));
  o.control_port = static_cast<int>(flag(argc, argv, "--control-port", o.control_port));
  o.conns = static_cast<int>(flag(argc, argv, "--conns", o.conns));
  o.procs = static_cast<int>(flag(argc, argv, "--procs", o.procs));
  o.observe = static_cast<int>(flag(argc, argv, "--observe", o.observe));
  return o;
}

constexpr const char* kSlowHead = "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: app";
constexpr const char* kSlowBody =
    "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
    "content-length: 1000\r\n\r\n{\"model\":";

// One slow connection as the child sees it.
struct Slow {
  int fd = -1;
  bool slow_body = false;
  bool sent = false;
  bool refused = false;  // a 503 came back
  Clock::time_point start;
  double closed_ms = -1;  // -1: still open
};

// Opens `n` slow connections, watches them for `observe` seconds and writes
// one line per connection to `out`: "<kind> <outcome> <ms>", kind "head" or
// "body", outcome "refused", "closed" or "open" ("failed": no connection).
void child(const Options& o, int n, int index, std::FILE* out) {
  const int ep = ::epoll_create1(0);
  std::vector<Slow> conns(static_cast<std::size_t>(n));
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    Slow& s = conns[static_cast<std::size_t>(i)];
    s.slow_body = (i + index) % 2 == 1;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) {
      ++failed;
      continue;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(o.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.start = Clock::now();
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(s.fd);
      s.fd = -1;
      ++failed;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }
  const auto end = Clock::now() + std::chrono::seconds(o.observe);
  std::vector<epoll_event> events(1024);
  char buf[4096];
  while (Clock::now() < end) {
    const int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < ready; ++k) {
      Slow& s = conns[events[static_cast<std::size_t>(k)].data.u32];
      if (s.fd < 0) continue;
      const auto flags = events[static_cast<std::size_t>(k)].events;
      if ((flags & EPOLLOUT) && !s.sent) {
        const char* text = s.slow_body ? kSlowBody : kSlowHead;
        (void)::send(s.fd, text, std::strlen(text), MSG_NOSIGNAL);
        s.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u32 = events[static_cast<std::size_t>(k)].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
      }
      if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
          if (got > 0) {
            if (std::string_view(buf, static_cast<std::size_t>(got)).find(" 503 ") != std::string_view::npos)
              s.refused = true;
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          s.closed_ms = us_between(s.start, Clock::now()) / 1000.0;
          ::close(s.fd);
          s.fd = -1;
          break;
        }
      }
    }
  }
  for (int i = 0; i < failed; ++i) std::fprintf(out, "- failed 0\n");
  for (const auto& s : conns) {
    if (s.start == Clock::time_point{}) continue;
    const char* kind = s.slow_body ? "body" : "head";
    if (s.refused) std::fprintf(out, "%s refused %.1f\n", kind, s.closed_ms);
    else if (s.closed_ms >= 0) std::fprintf(out, "%s closed %.1f\n", kind, s.closed_ms);
    else std::fprintf(out, "%s open 0\n", kind);
  }
  std::fflush(out);
}

struct Probe {
  const char* name;
  int port;
  bool fresh;  // a new connection per probe, else one kept open
  std::optional<Conn> kept;
  std::vector<double> ms;
  int failed = 0;
  int refused = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.port == 0 || o.control_port == 0 || o.conns <= 0 || o.procs <= 0) {
    std::fprintf(stderr,
                 "usage: slow_clients --port DATA --control-port CONTROL [--conns N] [--procs P] "
                 "[--observe S]\n");
    return 2;
  }
  const std::string health = "GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  std::vector<Probe> probes;
  probes.reserve(4);
  probes.push_back({"data plane, kept connection", o.port, false, std::nullopt, {}, 0, 0});
  probes.push_back({"data plane, new connection", o.port, true, std::nullopt, {}, 0, 0});
  probes.push_back({"control plane, kept connection", o.control_port, false, std::nullopt, {}, 0, 0});
  probes.push_back({"control plane, new connection", o.control_port, true, std::nullopt, {}, 0, 0});
  for (auto& p : probes) {
    if (p.fresh) continue;
    p.kept.emplace(p.port);
    if (!p.kept->exchange(health)) {
      std::fprintf(stderr, "%s: no answer before the flood\n", p.name);
      return 1;
    }
  }

  // One pipe per child, so the reports of two children never interleave;
  // they are read as they come so a full pipe never stalls a child.
  struct Child {
    pid_t pid;
    int fd;
    std::string report;
  };
  std::vector<Child> children;
  for (int c = 0; c < o.procs; ++c) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      for (const auto& other : children) ::close(other.fd);
      std::FILE* out = ::fdopen(pipefd[1], "w");
      child(o, o.conns / o.procs + (c < o.conns % o.procs ? 1 : 0), c, out);
      std::fclose(out);
      ::_exit(0);
    }
    ::close(pipefd[1]);
    ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    children.push_back(Child{pid, pipefd[0], {}});
  }
  auto read_reports = [&] {
    char buf[65536];
    for (auto& c : children)
      for (ssize_t n; (n = ::read(c.fd, buf, sizeof buf)) > 0;) c.report.append(buf, static_cast<std::size_t>(n));
  };

  const auto begin = Clock::now();
  int running = o.procs;
  while (running > 0) {
    for (auto& p : probes) {
      const auto start = Clock::now();
      std::optional<Conn::Timing> t;
      if (p.fresh) {
        Conn fresh(p.port);
        t = fresh.exchange(health);
      } else {
        t = p.kept->exchange(health);
      }
      if (!t) ++p.failed;
      else if (t->status == 503) ++p.refused;
      else p.ms.push_back(us_between(start, t->done) / 1000.0);
    }
    read_reports();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) --running;
  }
  // The children have exited: what is left in the pipes is all there is.
  read_reports();
  std::string report;
  for (auto& c : children) {
    report += c.report;
    ::close(c.fd);
  }
  const double secs = us_between(begin, Clock::now()) / 1e6;

  // "<kind> <outcome>" -> close times in ms
  std::map<std::string, std::vector<double>> outcomes;
  std::size_t at = 0;
  while (at < report.size()) {
    const auto eol = report.find('\n', at);
    const std::string line = report.substr(at, eol - at);
    at = eol == std::string::npos ? report.size() : eol + 1;
    const auto sp2 = line.rfind(' ');
    if (sp2 == std::string::npos) continue;
    outcomes[line.substr(0, sp2)].push_back(std::atof(line.c_str() + sp2 + 1));
  }

  std::printf("\n%d slow connections from %d processes, watched for %.0f s\n\n", o.conns, o.procs, secs);
  std::printf("%-16s %8s %12s %12s %12s\n", "slow connection", "count", "min ms", "median ms", "max ms");
  for (const auto& [key, ms] : outcomes)
    std::printf("%-16s %8zu %12.0f %12.0f %12.0f\n", key.c_str(), ms.size(), *std::min_element(ms.begin(), ms.end()),
                pct(ms, 0.5), *std::max_element(ms.begin(), ms.end()));
  std::printf("\n%-32s %8s %8s %8s %10s %10s %10s\n", "/healthz probe", "answered", "503", "failed", "p50 ms", "p99 ms",
              "max ms");
  for (const auto& p : probes)
    std::printf("%-32s %8zu %8d %8d %10.2f %10.2f %10.2f\n", p.name, p.ms.size(), p.refused, p.failed, pct(p.ms, 0.5),
                pct(p.ms, 0.99), p.ms.empty() ? 0.0 : *std::max_element(p.ms.begin(), p.ms.end()));
  return 0;
}
