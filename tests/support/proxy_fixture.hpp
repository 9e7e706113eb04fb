/*
 * Starts a scripted upstream and the proxy process, sends requests through the proxy and hands
 * back the answers. One background runtime drives both the upstream's server and the client
 * coroutines, so it has to be created first and outlive them. The upstream comes next, because its
 * address goes into the proxy's environment. The proxy's own addresses are read from its start-up
 * log line, so a test checks ready() before it uses them.
 */
#pragma once
// The real binary on loopback against a scripted upstream: the upstream runs
// in the test process on the project's HTTP server, the proxy is a child
// process on ports the system picks.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "support/process.hpp"

namespace zentu::test {

// A runtime whose workers run in the background for the life of the object
// (http::Runtime itself runs only inside block_on).
class BackgroundRuntime {
 public:
  explicit BackgroundRuntime(std::size_t threads = 2) : rt_(threads) {
    thread_ = std::thread([this] {
      // This coroutine keeps block_on busy until the flag is set. It looks at the flag every 20
      // ms, so destruction normally waits about that long at most.
      rt_.block_on([](std::atomic<bool>* stop) -> boost::asio::awaitable<void> {
        while (!stop->load()) co_await http::sleep_for(std::chrono::milliseconds(20));
      }(&stop_));
    });
  }
  ~BackgroundRuntime() {
    // The flag must be set before the join, or the thread would go on looping and the join would
    // not return.
    stop_ = true;
    thread_.join();
  }
  http::Executor executor() const { return rt_.executor(); }

 private:
  http::Runtime rt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A status of 0 means that no response arrived, since send() fills the fields in only after a
// successful exchange.
struct Exchange {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// An upstream whose answers the test scripts; it keeps every request it saw.
class MockUpstream {
 public:
  using Answer = std::function<http::Response(const http::Request&)>;

  explicit MockUpstream(BackgroundRuntime& rt) : rt_(rt) {
    http::Router r;
    for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
      r.route("POST", path, [this](http::Request req) -> http::Task<http::Response> {
        http::Response resp;
        {
          // The lock covers the scripted answer as well, so answers run one at a time and must not
          // call requests(), count() or set_answer(), which take the same mutex. The request is
          // stored first, so a client that has its answer can rely on the request being counted.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
          resp = answer_ ? answer_(req) : default_answer(req);
        }
        co_return resp;
      });
    }
    // Port 0 lets the system choose; url() gets the chosen port from the bound server.
    auto bound = http::Server::bind(rt.executor(), {"127.0.0.1", 0}, std::move(r));
    server_ = *bound;
    // The server is passed as a parameter because the coroutine keeps its own copy of that, and
    // with it a reference to the server. A capture would live in the lambda, which is gone once
    // this statement ends.
    http::spawn_detached(rt.executor(), [](std::shared_ptr<http::Server> s) -> boost::asio::awaitable<void> {
      (void)co_await s->serve();
    }(server_));
  }
  ~MockUpstream() { server_->stop(); }

  std::string url() const { return "http://" + server_->local_address().to_string(); }
  // Applies to requests handled from now on; an empty function brings default_answer back.
  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<http::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  // A streamed answer in the form of the route, or a JSON body.
  static http::Response default_answer(const http::Request& req) {
    // This is a plain text search, so a body with a space, as in "stream": true, gets the JSON
    // answer.
    bool stream = req.body.find("\"stream\":true") != std::string::npos;
    bool anthropic = req.target == "/v1/messages";
    if (!stream) {
      std::string body =
          anthropic
              ? R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hello there"}],"model":"m","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})"
              : R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hello there"},"finish_reason":"stop"}]})";
      return http::Response::bytes(200, body, "application/json");
    }
    std::string sse;
    if (anthropic) {
      sse =
          "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
          "\"role\":\"assistant\",\"content\":[],\"model\":\"m\",\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}"
          "\n\n"
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
          "\"text\",\"text\":\"\"}}\n\n"
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
          "\"text_delta\",\"text\":\"hello there\"}}\n\n"
          "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
          "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":"
          "{\"output_tokens\":2}}\n\n"
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    } else {
      // The two deltas, "hello" and " there", join to the same text as the JSON answer.
      sse =
          "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"role\":"
          "\"assistant\",\"content\":\"hello\"}}]}\n\n"
          "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
          "\" there\"},\"finish_reason\":\"stop\"}]}\n\n"
          "data: [DONE]\n\n";
    }
    return http::Response::bytes(200, sse, "text/event-stream");
  }

 private:
  BackgroundRuntime& rt_;
  std::shared_ptr<http::Server> server_;
  std::mutex mu_;
  Answer answer_;
  std::vector<http::Request> requests_;
};

// The proxy binary with its own home, cache file and control token.
class Proxy {
 public:
  static constexpr const char* kToken = "test-control-token";

  Proxy(const std::string& upstream, std::map<std::string, std::optional<std::string>> env = {}) {
    namespace fs = std::filesystem;
    // The process id separates test processes and the counter separates proxies within one, giving
    // names that end in -0, -1 and so on. Removing the folder first clears what an earlier process
    // with the same id left.
    static std::atomic<int> n{0};
    home_ = fs::path(::testing::TempDir()) / ("zentu-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(home_);
    fs::create_directories(home_);
    std::map<std::string, std::optional<std::string>> e = {
        {"HOME", home_.string()},
        {"ZENTU_LISTEN_ADDR", "127.0.0.1:0"},
        {"ZENTU_METRICS_ADDR", "127.0.0.1:0"},
        {"ZENTU_UPSTREAM_URL", upstream},
        {"ZENTU_CACHE_DB", (home_ / "cache.db").string()},
        {"ZENTU_CACHE_HIT_DELAY_MS", "0"},
        {"ZENTU_CONTROL_TOKEN", kToken},
        {"ZENTU_STATE_DIR", std::nullopt},
        {"ZENTU_LOG", "info"},
    };
    // The caller's entries win over the defaults, and nullopt removes a variable from the child:
    // {"ZENTU_LOG", "debug"} replaces "info".
    for (auto& [k, v] : env) e[k] = v;
    // The child inherits the test's environment, so these are removed unless the caller named
    // them; otherwise settings in the shell that runs the tests could change the results.
    for (const char* k : {"ZENTU_MODE", "ZENTU_ENFORCEMENT_MODE", "ZENTU_KILL_SWITCH_MODE", "ZENTU_BRIDGE_TOKEN",
                          "ZENTU_UPSTREAM_API_KEY", "ZENTU_REDIS_URL", "ZENTU_OTEL_ENDPOINT", "ZENTU_PROFILE"})
      if (!env.count(k)) e[k] = std::nullopt;
    // Without ZENTU_BINARY the path is empty and the spawn fails. The wait below then returns
    // false at once, leaving ready() false.
    const char* bin = std::getenv("ZENTU_BINARY");
    proc_.emplace(bin ? bin : "", std::vector<std::string>{}, e);
    ready_ = proc_->wait_for_output("pellacore proxy listening", std::chrono::seconds(20));
    if (ready_) {
      // log_field looks for the name with a space before it, so "addr" does not match inside
      // "metrics_addr".
      addr_ = log_field(proc_->out(), "pellacore proxy listening", "addr").value_or("");
      control_ = log_field(proc_->out(), "pellacore proxy listening", "metrics_addr").value_or("");
    }
  }
  ~Proxy() {
    // The child is killed and reaped before its home is removed, so it cannot write there during
    // or after the removal.
    proc_.reset();
    std::filesystem::remove_all(home_);
  }

  bool ready() const { return ready_; }
  std::string url() const { return "http://" + addr_; }
  std::string control_url() const { return "http://" + control_; }
  // Holds what has been read so far. Output is read only while a wait runs, so wait for a later
  // line through process() before looking for it here.
  std::string log() const { return proc_->out(); }
  ChildProcess& process() { return *proc_; }

 private:
  std::filesystem::path home_;
  std::optional<ChildProcess> proc_;
  bool ready_ = false;
  std::string addr_, control_;
};

// One request through the project's client, run on `rt`.
inline Exchange send(BackgroundRuntime& rt, const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // The coroutine writes to these two locals through pointers, which is why this function must
  // block until `done` is set.
  Exchange out;
  std::promise<void> done;
  http::spawn_detached(rt.executor(),
                       [](std::string method, std::string url, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers, Exchange* out,
                          std::promise<void>* done) -> boost::asio::awaitable<void> {
                         auto ex = co_await boost::asio::this_coro::executor;
                         auto client = http::Client::create(ex);
                         http::ClientRequest req;
                         req.method = method;
                         req.url = url;
                         req.body = body;
                         for (const auto& [k, v] : headers) req.headers.add(k, v);
                         // A body without a content type is sent as JSON; an empty body gets no
                         // such header.
                         if (!body.empty() && !req.headers.contains("content-type"))
                           req.headers.add("content-type", "application/json");
                         req.header_timeout = std::chrono::seconds(30);
                         auto res = co_await client->send(std::move(req));
                         if (res) {
                           out->status = res->status;
                           out->headers = res->headers;
                           if (res->body) {
                             // If reading the body fails, the status and headers stay set and the
                             // body stays empty.
                             auto all = co_await http::read_to_end(*res->body);
                             if (all) out->body = std::move(*all);
                           }
                         }
                         // A failed send reaches this line too, or the caller would wait forever.
                         // It must stay last, because the caller may return and end the life of
                         // `out` as soon as it runs.
                         done->set_value();
                       }(method, url, body, headers, &out, &done));
  done.get_future().wait();
  return out;
}

}  // namespace zentu::test
