// The load side of the overhead harness: sends the same requests straight to
// the mock upstream and through the proxy, interleaved run by run, and prints
// one table of medians over the runs. Plain blocking sockets, one thread per
// connection, keep-alive; latency is measured from the intended send time, so
// a paced run does not hide queueing.
//
//   proxy_overhead --direct PORT --proxy PORT --proxy-pid PID [--runs N]
//                  [--requests N] [--seconds S]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_client.hpp"

namespace {

using namespace zentu::bench;

struct Sample {
  std::vector<double> latency_us;
  std::vector<double> ttfb_us;
  std::size_t errors = 0;
  double seconds = 0;
};

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::atomic<std::uint64_t> g_counter{0};
std::string g_nonce;

// `same`: every request carries the same body (cache hits); otherwise each
// one is new (cache misses).
std::string next_request(const Kind& k, bool same) {
  const std::string tag = same ? "hit" : g_nonce + "-" + std::to_string(g_counter.fetch_add(1));
  return request_for(k, body_for(k, tag));
}

// Closed loop at concurrency 1: `warmup` untimed requests, then `n` timed.
Sample serial(int port, const Kind& k, bool same, int warmup, int n) {
  Sample s;
  Conn c(port);
  for (int i = 0; i < warmup; ++i)
    if (!c.exchange(next_request(k, same))) ++s.errors;
  s.errors = 0;
  for (int i = 0; i < n; ++i) {
    const std::string req = next_request(k, same);
    const auto start = Clock::now();
    auto t = c.exchange(req);
    if (!t || t->status != 200) {
      ++s.errors;
      continue;
    }
    s.latency_us.push_back(us_between(start, t->done));
    s.ttfb_us.push_back(us_between(start, t->first_body));
  }
  return s;
}

// `conns` connections for `seconds`; rate 0 is a closed loop, otherwise each
// connection sends on a fixed schedule adding up to `rate` per second.
Sample load(int port, const Kind& k, bool same, int conns, double seconds, double rate) {
  std::vector<Sample> per(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  const auto begin = Clock::now() + std::chrono::milliseconds(20);
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Sample& s = per[static_cast<std::size_t>(i)];
      Conn c(port);
      (void)c.exchange(next_request(k, same));  // connect and warm up
      std::this_thread::sleep_until(begin);
      const double interval = rate > 0 ? static_cast<double>(conns) / rate : 0;
      auto due = begin + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(interval * i / static_cast<double>(conns)));
      for (;;) {
        auto now = Clock::now();
        if (rate > 0) {
          if (due >= end) break;
          if (due > now) std::this_thread::sleep_until(due);
        } else if (now >= end) {
          break;
        }
        const auto start = rate > 0 ? due : Clock::now();
        const std::string req = next_request(k, same);
        auto t = c.exchange(req);
        if (!t || t->status != 200) {
          ++s.errors;
        } else {
          s.latency_us.push_back(us_between(start, t->done));
        }
        if (rate > 0) due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
      }
    });
  }
  for (auto& t : threads) t.join();
  Sample all;
  for (auto& s : per) {
    all.latency_us.insert(all.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
    all.errors += s.errors;
  }
  all.seconds = seconds;
  return all;
}

struct Peak {
  double rps = 0;
  double p99_us = 0;
};

// The highest rate whose p99 stays under 10 ms at concurrency 64: the closed
// loop's rate when it already meets that, else paced runs stepping down.
Peak peak_rps(int port, const Kind& k, bool same, double seconds) {
  constexpr int kConns = 64;
  constexpr double kLimitUs = 10'000;
  Sample closed = load(port, k, same, kConns, seconds, 0);
  const double max_rps = static_cast<double>(closed.latency_us.size()) / seconds;
  double p99 = pct(closed.latency_us, 0.99);
  if (p99 < kLimitUs && closed.errors == 0) return {max_rps, p99};
  for (double f = 0.9; f > 0.05; f -= 0.1) {
    Sample s = load(port, k, same, kConns, seconds, max_rps * f);
    p99 = pct(s.latency_us, 0.99);
    if (p99 < kLimitUs && s.errors == 0) return {static_cast<double>(s.latency_us.size()) / seconds, p99};
  }
  return {0, p99};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

enum Target { kDirect = 0, kMiss = 1, kHit = 2 };
const char* const kTargetNames[] = {"direct", "proxy miss", "proxy hit"};

}  // namespace

int main(int argc, char** argv) {
  int direct = 0, proxy = 0, pid = 0, runs = 5, requests = 2000;
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--direct") direct = v;
    else if (a == "--proxy") proxy = v;
    else if (a == "--proxy-pid") pid = v;
    else if (a == "--runs") runs = v;
    else if (a == "--requests") requests = v;
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  if (direct == 0 || proxy == 0) {
    std::fprintf(stderr, "usage: proxy_overhead --direct PORT --proxy PORT --proxy-pid PID [--runs N]\n");
    return 2;
  }
  g_nonce = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  const int port_of[] = {direct, proxy, proxy};

  const long idle_rss = pid ? rss_kib(pid, "VmRSS:") : -1;

  // [kind][target] -> per-run values
  struct Series {
    std::vector<double> p50, p99, ttfb50, ttfb99;
    std::size_t errors = 0;
  };
  Series c1[4][3];
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 4; ++k) {
      for (int t = 0; t < 3; ++t) {
        if (t == kHit && !kKinds[k].stream) continue;  // only streamed answers are cached
        Sample s = serial(port_of[t], kKinds[k], t == kHit, 200, requests);
        Series& out = c1[k][t];
        out.errors += s.errors;
        out.p50.push_back(pct(s.latency_us, 0.50));
        out.p99.push_back(pct(s.latency_us, 0.99));
        out.ttfb50.push_back(pct(s.ttfb_us, 0.50));
        out.ttfb99.push_back(pct(s.ttfb_us, 0.99));
      }
    }
    std::fprintf(stderr, "run %d/%d: concurrency 1 done\n", r + 1, runs);
  }

  // Peak rate at concurrency 64, sampling the proxy's memory meanwhile.
  std::atomic<bool> sampling{true};
  std::atomic<long> load_rss{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long v = pid ? rss_kib(pid, "VmRSS:") : -1;
      if (v > load_rss.load()) load_rss.store(v);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int peak_kinds[] = {0, 1};
  std::vector<double> peak[2][3], peak_p99[2][3];
  const int peak_runs = std::max(1, std::min(runs, 3));
  for (int r = 0; r < peak_runs; ++r) {
    for (int pk = 0; pk < 2; ++pk) {
      const Kind& k = kKinds[peak_kinds[pk]];
      for (int t = 0; t < 3; ++t) {
        if (t == kHit && !k.stream) continue;
        Peak p = peak_rps(port_of[t], k, t == kHit, seconds);
        peak[pk][t].push_back(p.rps);
        peak_p99[pk][t].push_back(p.p99_us);
      }
    }
    std::fprintf(stderr, "run %d/%d: concurrency 64 done\n", r + 1, peak_runs);
  }
  sampling.store(false);
  sampler.join();

  // The table.
  std::printf("\nProxy overhead (medians of %d runs; times in microseconds; %d requests per run at concurrency 1)\n\n",
              runs, requests);
  std::printf("%-17s %-11s %9s %9s %9s %9s %9s %9s %7s\n", "request", "path", "p50", "p99", "+p50", "+p99",
              "ttfb p50", "+ttfb", "errors");
  for (int k = 0; k < 4; ++k) {
    const double d50 = median(c1[k][kDirect].p50), d99 = median(c1[k][kDirect].p99);
    const double dt = median(c1[k][kDirect].ttfb50);
    for (int t = 0; t < 3; ++t) {
      if (t == kHit && !kKinds[k].stream) continue;
      const Series& s = c1[k][t];
      const double p50 = median(s.p50), p99 = median(s.p99), t50 = median(s.ttfb50);
      if (t == kDirect) {
        std::printf("%-17s %-11s %9.0f %9.0f %9s %9s", kKinds[k].name, kTargetNames[t], p50, p99, "", "");
      } else {
        std::printf("%-17s %-11s %9.0f %9.0f %+9.0f %+9.0f", kKinds[k].name, kTargetNames[t], p50, p99, p50 - d50,
                    p99 - d99);
      }
      if (kKinds[k].stream) {
        if (t == kDirect) std::printf(" %9.0f %9s", t50, "");
        else std::printf(" %9.0f %+9.0f", t50, t50 - dt);
      } else {
        std::printf(" %9s %9s", "-", "-");
      }
      std::printf(" %7zu\n", s.errors);
    }
  }
  std::printf("\nPeak requests per second at concurrency 64 with p99 under 10 ms (medians of %d runs of %.1f s)\n\n",
              peak_runs, seconds);
  std::printf("%-17s %-11s %12s %12s\n", "request", "path", "req/s", "p99 (us)");
  for (int pk = 0; pk < 2; ++pk)
    for (int t = 0; t < 3; ++t) {
      if (peak[pk][t].empty()) continue;
      std::printf("%-17s %-11s %12.0f %12.0f\n", kKinds[peak_kinds[pk]].name, kTargetNames[t], median(peak[pk][t]),
                  median(peak_p99[pk][t]));
    }
  if (pid) {
    std::printf("\nProxy resident memory: idle %.1f MiB, under load (peak sampled) %.1f MiB, high-water mark %.1f MiB\n",
                static_cast<double>(idle_rss) / 1024.0, static_cast<double>(load_rss.load()) / 1024.0,
                static_cast<double>(rss_kib(pid, "VmHWM:")) / 1024.0);
  }
  return 0;
}
