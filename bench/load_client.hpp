#pragma once
// The load side shared by the bench drivers: one blocking keep-alive HTTP/1.1
// connection that reads whole answers (chunked or with a length), the model
// request bodies they send, and the proxy's memory as /proc reports it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace zentu::bench {

using Clock = std::chrono::steady_clock;

inline double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

struct Kind {
  const char* name;
  const char* path;
  bool stream;
};

inline constexpr Kind kKinds[] = {
    {"chat", "/v1/chat/completions", false},
    {"chat stream", "/v1/chat/completions", true},
    {"messages", "/v1/messages", false},
    {"messages stream", "/v1/messages", true},
};

// A pasted snippet that pads a prompt to an agent's usual size: code with
// quotes and line breaks (escaped in the JSON), no secrets.
inline std::string pasted_code(std::size_t bytes) {
  static constexpr std::string_view kLines[] = {
      "def total(xs):\\n",
      "    \\\"\\\"\\\"Return the sum of the integers in xs.\\\"\\\"\\\"\\n",
      "    result = 0\\n",
      "    for x in xs:  # skip values that are not integers\\n",
      "        if isinstance(x, int):\\n",
      "            result += x\\n",
      "    return result\\n\\n",
  };
  std::string out = "\\n```python\\n";
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kLines[i % std::size(kLines)];
  out += "```\\n";
  return out;
}

// `pad`: the prompt carries a pasted snippet of about that many bytes.
inline std::string body_for(const Kind& k, const std::string& tag, std::size_t pad = 0) {
  std::string text = "Write a Python function that returns the sum of a list of integers. [" + tag + "]";
  if (pad > 0) text += pasted_code(pad);
  std::string b = k.path[4] == 'c' ? "{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"user\",\"content\":\""
                                   : "{\"model\":\"claude-3-5-haiku\",\"max_tokens\":256,\"messages\":[{\"role\":"
                                     "\"user\",\"content\":\"";
  b += text;
  b += "\"}]";
  if (k.stream) b += ",\"stream\":true";
  b += "}";
  return b;
}

inline std::string request_for(const Kind& k, const std::string& body) {
  std::string r = "POST ";
  r += k.path;
  r += " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n";
  r += k.path[4] == 'c' ? "authorization: Bearer sk-bench-0000\r\n"
                        : "x-api-key: sk-ant-bench-0000\r\nanthropic-version: 2023-06-01\r\n";
  r += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// One keep-alive connection that reads whole HTTP/1.1 answers.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { close_fd(); }

  struct Timing {
    Clock::time_point first_body;
    // The first bytes of the answer itself: a streamed body's first chunk
    // that is not an SSE comment (the proxy's bootstrap comment goes out
    // before it has asked the upstream).
    Clock::time_point first_event;
    Clock::time_point done;
    int status = 0;
  };

  // Sends and reads one answer; none on a transport or framing error.
  std::optional<Timing> exchange(const std::string& req) {
    if (fd_ < 0 && !open()) return std::nullopt;
    if (!send_all(req)) {
      close_fd();
      if (!open() || !send_all(req)) return std::nullopt;
    }
    auto t = read_answer();
    if (!t) close_fd();
    return t;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close_fd();
      return false;
    }
    buf_.clear();
    return true;
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Makes at least `n` bytes from `at` available.
  bool need(std::size_t at, std::size_t n) {
    while (buf_.size() < at + n)
      if (!fill()) return false;
    return true;
  }
  std::optional<std::size_t> find_from(std::size_t at, const char* what) {
    for (;;) {
      auto p = buf_.find(what, at);
      if (p != std::string::npos) return p;
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<Timing> read_answer() {
    Timing t;
    auto head_end = find_from(0, "\r\n\r\n");
    if (!head_end) return std::nullopt;
    if (buf_.size() < 12) return std::nullopt;
    t.status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, *head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = *head_end + 4;
    const bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
    if (chunked) {
      bool first = true;
      bool seen_event = false;
      for (;;) {
        auto eol = find_from(at, "\r\n");
        if (!eol) return std::nullopt;
        const std::size_t size = std::strtoul(buf_.c_str() + at, nullptr, 16);
        at = *eol + 2;
        if (size == 0) {
          if (!need(at, 2)) return std::nullopt;
          at += 2;
          break;
        }
        if (first || !seen_event) {
          if (!need(at, 1)) return std::nullopt;
          const auto now = Clock::now();
          if (first) t.first_body = now;
          if (buf_[at] != ':') {
            t.first_event = now;
            seen_event = true;
          }
          first = false;
        }
        if (!need(at, size + 2)) return std::nullopt;
        at += size + 2;
      }
    } else {
      std::size_t len = 0;
      if (auto p = head.find("content-length:"); p != std::string::npos)
        len = std::strtoul(head.c_str() + p + 15, nullptr, 10);
      if (len > 0 && !need(at, 1)) return std::nullopt;
      t.first_body = Clock::now();
      t.first_event = t.first_body;
      if (!need(at, len)) return std::nullopt;
      at += len;
    }
    t.done = Clock::now();
    buf_.erase(0, at);
    return t;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// The number after `--name` on the command line, or `fallback`.
inline long flag(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return std::atol(argv[i + 1]);
  return fallback;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "RssAnon:", ...); -1 when
// the process or the field is gone.
inline long rss_kib(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

}  // namespace zentu::bench
