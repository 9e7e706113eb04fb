/*
 * Runs an HTTP server on a loopback port whose single fallback handler records each request, then
 * replies with the answer scripted for its path. Tests script answers and delays from their own
 * thread while handlers run on the runtime, so both sides go through one mutex. The run_on helpers
 * bridge the other way, blocking the calling thread until a coroutine on the runtime finishes.
 */
#pragma once
// A stand-in for the proxy's control listener: it keeps every request it
// sees and answers each route as the test scripts it.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/proxy_fixture.hpp"

namespace zentu::test {

class ControlMock {
 public:
  struct Seen {
    std::string method, target, body;
    http::Headers headers;
  };
  struct Answer {
    std::uint16_t status = 200;
    std::string body = "{}";
  };

  explicit ControlMock(BackgroundRuntime& rt) {
    http::Router r;
    r.fallback([this](http::Request req) -> http::Task<http::Response> {
      Answer a;
      std::chrono::milliseconds delay{0};
      {
        // The lock covers only this block, and the answer and delay are copied out, so the mutex
        // is not held across the co_await below, where other handlers and the test need it.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
        auto it = answers_.find(std::string(req.path()));
        // A path with no scripted answer keeps the defaults, status 200 with body {}.
        if (it != answers_.end()) a = it->second;
        delay = delay_;
      }
      if (delay.count() > 0) co_await http::sleep_for(delay);
      co_return http::Response::bytes(a.status, a.body, "application/json");
    });
    // Port 0 lets the system pick a free port, which address() then reports.
    server_ = *http::Server::bind(rt.executor(), {"127.0.0.1", 0}, std::move(r));
    // The server is passed as a parameter, not captured: parameters live in the coroutine frame,
    // while captures would die with the temporary lambda.
    http::spawn_detached(rt.executor(), [](std::shared_ptr<http::Server> s) -> boost::asio::awaitable<void> {
      (void)co_await s->serve();
    }(server_));
  }
  ~ControlMock() { server_->stop(); }

  // host:port, as ZENTU_METRICS_ADDR takes it.
  std::string address() const { return server_->local_address().to_string(); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Every answer from now on comes this much later.
  void slow_down(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  // Returns copies in arrival order; an empty path selects all. The query is cut off before
  // comparing, so "/a?x=1" matches "/a".
  std::vector<Seen> seen(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (path.empty() || s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
    return out;
  }

 private:
  std::shared_ptr<http::Server> server_;
  // Guards answers_, delay_ and seen_.
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::chrono::milliseconds delay_{0};
  std::vector<Seen> seen_;
};

// Runs `task` on `rt` and waits for its result.
template <typename T>
T run_on(BackgroundRuntime& rt, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  http::spawn_detached(rt.executor(),
                       [](boost::asio::awaitable<T> t, std::promise<T>* p) -> boost::asio::awaitable<void> {
                         p->set_value(co_await std::move(t));
                       }(std::move(task), &done));
  // Blocking here keeps the promise alive while the coroutine holds a pointer to it. Calling this
  // from the runtime's only thread would deadlock.
  return done.get_future().get();
}
inline void run_on(BackgroundRuntime& rt, boost::asio::awaitable<void> task) {
  std::promise<void> done;
  http::spawn_detached(rt.executor(),
                       [](boost::asio::awaitable<void> t, std::promise<void>* p) -> boost::asio::awaitable<void> {
                         co_await std::move(t);
                         p->set_value();
                       }(std::move(task), &done));
  done.get_future().get();
}

}  // namespace zentu::test
