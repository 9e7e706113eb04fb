// A model upstream for the bench harnesses: answers chat completions and
// messages on loopback, whole or streamed (20 events, or one event of 8 MiB
// for the model "bench-large-event"), as fast as it can.
// Prints "mock upstream listening port=N" once bound, then serves until
// SIGINT/SIGTERM.
//
//   mock_upstream [threads]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

namespace {

using namespace zentu;

constexpr int kStreamEvents = 20;

// The events of one streamed answer, built once: serving must cost as little
// as possible so the proxy's share stands out.
std::vector<std::string> chat_events() {
  std::vector<std::string> out;
  for (int i = 0; i < kStreamEvents - 1; ++i) {
    out.push_back(
        "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
        "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok" +
        std::to_string(i) + " \"},\"finish_reason\":null}]}\n\n");
  }
  out.push_back(
      "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":19,\"total_tokens\":31}}\n\ndata: [DONE]\n\n");
  return out;
}

std::vector<std::string> message_events() {
  std::vector<std::string> out;
  out.push_back(
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_bench\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"claude-3-5-haiku\",\"content\":[],\"stop_reason\":null,"
      "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n");
  out.push_back(
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
  for (int i = 0; i < kStreamEvents - 5; ++i) {
    out.push_back(
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"tok" +
        std::to_string(i) + " \"}}\n\n");
  }
  out.push_back("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
  out.push_back(
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":15}}\n\n");
  out.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return out;
}

const std::string kChatJson =
    "{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion\",\"created\":1700000000,\"model\":\"gpt-4o-mini\","
    "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"def total(xs):\\n    return "
    "sum(xs)\\n\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":19,"
    "\"total_tokens\":31}}";

const std::string kMessageJson =
    "{\"id\":\"msg_bench\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-3-5-haiku\","
    "\"content\":[{\"type\":\"text\",\"text\":\"def total(xs):\\n    return sum(xs)\\n\"}],"
    "\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"output_tokens\":19}}";

const std::string kModelsJson =
    "{\"object\":\"list\",\"data\":[{\"id\":\"gpt-4o-mini\",\"object\":\"model\",\"owned_by\":\"bench\"}]}";

// Yields the prebuilt events one chunk each, so a client sees them arrive
// separately as from a real model.
class EventStream final : public http::BodyStream {
 public:
  explicit EventStream(const std::vector<std::string>& events) : events_(events) {}
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (at_ >= events_.size()) co_return std::nullopt;
    co_return http::StreamChunk(events_[at_++]);
  }

 private:
  const std::vector<std::string>& events_;
  std::size_t at_ = 0;
};

// The model name that asks for one streamed event of kLargeEventBytes made
// of short data lines, sent in 64 KiB writes, then "data: [DONE]": the
// framing cost of one huge event through the proxy.
constexpr std::string_view kLargeEventModel = "\"model\":\"bench-large-event\"";
constexpr std::size_t kLargeEventBytes = std::size_t{8} << 20;

std::vector<std::string> large_event_chunks() {
  std::string all;
  all.reserve(kLargeEventBytes + 32);
  while (all.size() < kLargeEventBytes) all += "data: {\"t\":\"ab\"}\n";
  all += "\ndata: [DONE]\n\n";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < all.size(); at += 64 * 1024) out.push_back(all.substr(at, 64 * 1024));
  return out;
}

bool wants_stream(const std::string& body) {
  return body.find("\"stream\":true") != std::string::npos || body.find("\"stream\": true") != std::string::npos;
}

http::Handler answer(const std::vector<std::string>& events, const std::string& whole) {
  return [&events, &whole](http::Request req) -> http::Task<http::Response> {
    if (wants_stream(req.body)) {
      static const std::vector<std::string> large = large_event_chunks();
      const bool huge = req.body.find(kLargeEventModel) != std::string::npos;
      auto stream = std::make_unique<EventStream>(huge ? large : events);
      http::Response r = http::Response::streamed(200, std::move(stream));
      r.headers.set("content-type", "text/event-stream");
      r.headers.set("cache-control", "no-cache");
      co_return r;
    }
    co_return http::Response::bytes(200, whole, "application/json");
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 2;
  static const std::vector<std::string> chat = chat_events();
  static const std::vector<std::string> messages = message_events();

  http::Router router;
  router.route("POST", "/v1/chat/completions", answer(chat, kChatJson));
  router.route("POST", "/v1/messages", answer(messages, kMessageJson));
  router.route("GET", "/v1/models", [](http::Request) -> http::Task<http::Response> {
    co_return http::Response::bytes(200, kModelsJson, "application/json");
  });

  http::Runtime rt(threads);
  auto bound = http::Server::bind(rt.executor(), http::SocketAddress{"127.0.0.1", 0}, std::move(router));
  if (!bound) {
    std::fprintf(stderr, "mock upstream: bind failed: %s\n", bound.error().c_str());
    return 1;
  }
  std::shared_ptr<http::Server> server = std::move(bound).value();
  std::printf("mock upstream listening port=%u\n", static_cast<unsigned>(server->local_address().port));
  std::fflush(stdout);

  rt.block_on([](std::shared_ptr<http::Server> s) -> http::Task<void> {
    auto shutdown = []() -> http::Task<void> {
      auto sig = co_await http::shutdown_signal();
      (void)sig;
    };
    auto on_signal = shutdown();
    auto served = co_await s->serve_with_graceful_shutdown(std::move(on_signal));
    (void)served;
  }(server));
  return 0;
}
