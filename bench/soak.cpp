// The load side of the soak: sends unique prompts from one credential
// through the proxy on several keep-alive connections and samples the
// proxy's anonymous resident memory (its heap, thread stacks and arenas;
// the cache file's pages are not counted) as it goes. Prints one line per
// sample and, at the end, how much the memory moved after warm-up.
//
//   soak --port PORT --pid PID [--requests N] [--conns C] [--samples S]
//        [--stream-every K]
//
// Every K-th request asks for a stream (0: none); the rest are whole
// answers. Exit status 1 when a request failed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load_client.hpp"

namespace {

using namespace zentu::bench;

struct Options {
  int port = 0;
  int pid = 0;
  long requests = 1'000'000;
  int conns = 8;
  int samples = 20;
  long stream_every = 6;
};

Options parse(int argc, char** argv) {
  Options o;
  o.port = static_cast<int>(flag(argc, argv, "--port", o.port));
  o.pid = static_cast<int>(flag(argc, argv, "--pid", o.pid));
  o.requests = flag(argc, argv, "--requests", o.requests);
  o.conns = static_cast<int>(flag(argc, argv, "--conns", o.conns));
  o.samples = static_cast<int>(flag(argc, argv, "--samples", o.samples));
  o.stream_every = flag(argc, argv, "--stream-every", o.stream_every);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.port == 0 || o.pid == 0 || o.requests <= 0 || o.conns <= 0 || o.samples <= 0) {
    std::fprintf(stderr,
                 "usage: soak --port PORT --pid PID [--requests N] [--conns C] [--samples S] "
                 "[--stream-every K]\n");
    return 2;
  }
  const std::string nonce = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<long> errors{0};

  std::vector<std::thread> threads;
  for (int c = 0; c < o.conns; ++c) {
    threads.emplace_back([&] {
      Conn conn(o.port);
      for (;;) {
        const long i = next.fetch_add(1);
        if (i >= o.requests) break;
        const Kind& kind = kKinds[o.stream_every > 0 && i % o.stream_every == 0 ? 1 : 0];
        auto t = conn.exchange(request_for(kind, body_for(kind, nonce + "-" + std::to_string(i))));
        if (!t || t->status != 200) errors.fetch_add(1);
        done.fetch_add(1);
      }
    });
  }

  std::printf("%12s %10s %10s %14s\n", "requests", "seconds", "req/s", "RssAnon KiB");
  const auto begin = Clock::now();
  std::vector<std::pair<long, long>> points;  // (requests, KiB)
  const long step = std::max(1L, o.requests / o.samples);
  for (long mark = step;; mark = std::min(o.requests, mark + step)) {
    while (done.load() < mark) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double secs = us_between(begin, Clock::now()) / 1e6;
    const long kib = rss_kib(o.pid, "RssAnon:");
    points.emplace_back(mark, kib);
    std::printf("%12ld %10.1f %10.0f %14ld\n", mark, secs, static_cast<double>(mark) / secs, kib);
    std::fflush(stdout);
    if (mark >= o.requests) break;
  }
  for (auto& t : threads) t.join();

  // Warm-up is the first quarter: caches and pools fill there.
  const auto& warm = points[std::min(points.size() - 1, points.size() / 4)];
  const auto& last = points.back();
  const long grown = last.second - warm.second;
  const long after = last.first - warm.first;
  std::printf("\nafter warm-up (%ld requests): %+ld KiB over %ld requests = %+.2f bytes per request; peak %ld KiB\n",
              warm.first, grown, after,
              after > 0 ? static_cast<double>(grown) * 1024.0 / static_cast<double>(after) : 0.0,
              std::max_element(points.begin(), points.end(), [](auto& a, auto& b) {
                return a.second < b.second;
              })->second);
  std::printf("errors: %ld of %ld requests\n", errors.load(), o.requests);
  return errors.load() == 0 ? 0 : 1;
}
