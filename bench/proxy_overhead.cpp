// The load side of the overhead harness: sends the same requests straight to
// the mock upstream, through the proxy, through a previous build of the
// proxy and through plain reverse proxies (HAProxy, nginx: the floor a proxy
// hop costs on this machine), interleaved run by run, and prints one set of
// tables: latency at
// concurrency 1 (medians over the runs, with the spread of the added time),
// the cost of one proxied request (system calls, CPU time and context
// switches, counted by perf on the proxy process, and the system calls by
// name from strace), and the peak rate at concurrency 64. Plain blocking
// sockets, one thread per connection, keep-alive; latency is measured from
// the intended send time, so a paced run does not hide queueing.
//
//   proxy_overhead --direct PORT --proxy PORT [--proxy-pid PID]
//                  [--direct-pid PID] [--previous PORT --previous-pid PID]
//                  [--plain NAME:PORT:PID[,PID...]]... [--runs N] [--requests N] [--seconds S]
//                  [--cost-requests N] [--pad BYTES] [--trace 0|1]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_client.hpp"

extern char** environ;

namespace {

using namespace zentu::bench;

struct Sample {
  std::vector<double> latency_us;
  std::vector<double> ttfb_us;
  std::vector<double> first_event_us;
  std::size_t errors = 0;
};

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "min..max" of a series, for the spread columns.
std::string spread(const std::vector<double>& v, const char* fmt = "%.0f") {
  if (v.empty()) return "-";
  char a[32], b[32];
  std::snprintf(a, sizeof a, fmt, *std::min_element(v.begin(), v.end()));
  std::snprintf(b, sizeof b, fmt, *std::max_element(v.begin(), v.end()));
  return std::string(a) + ".." + b;
}

std::atomic<std::uint64_t> g_counter{0};
std::string g_nonce;
std::size_t g_pad = 0;

// `same`: every request carries the same body (cache hits); otherwise each
// one is new (cache misses).
std::string next_request(const Kind& k, bool same) {
  const std::string tag = same ? "hit" : g_nonce + "-" + std::to_string(g_counter.fetch_add(1));
  return request_for(k, body_for(k, tag, g_pad));
}

void add_timing(Sample& s, Clock::time_point start, const Conn::Timing& t) {
  s.latency_us.push_back(us_between(start, t.done));
  s.ttfb_us.push_back(us_between(start, t.first_body));
  s.first_event_us.push_back(us_between(start, t.first_event));
}

// Closed loop at concurrency 1 on `c`: `n` timed requests.
Sample serial_on(Conn& c, const Kind& k, bool same, int n) {
  Sample s;
  for (int i = 0; i < n; ++i) {
    const std::string req = next_request(k, same);
    const auto start = Clock::now();
    auto t = c.exchange(req);
    if (!t || t->status != 200) {
      ++s.errors;
      continue;
    }
    add_timing(s, start, *t);
  }
  return s;
}

void warm_up(Conn& c, const Kind& k, bool same, int n) {
  for (int i = 0; i < n; ++i) (void)c.exchange(next_request(k, same));
}

Sample serial(int port, const Kind& k, bool same, int warmup, int n) {
  Conn c(port);
  warm_up(c, k, same, warmup);
  return serial_on(c, k, same, n);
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

// ---- counting a process's work with perf and strace -------------------------

std::filesystem::path scratch_file(const char* what) {
  return std::filesystem::temp_directory_path() /
         ("zentu-bench-" + std::string(what) + "-" + std::to_string(::getpid()) + ".txt");
}

// A tool attached to a running process, stopped with SIGINT (which makes it
// write its summary). `pid` 0: the tool could not be started.
class Attached {
 public:
  explicit Attached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // Attaching takes a moment; an idle proxy does next to nothing meanwhile.
    if (pid_) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // True when the tool ran to its end.
  bool stop() {
    if (!pid_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) || WIFSIGNALED(status);
  }
  ~Attached() { stop(); }

 private:
  pid_t pid_ = 0;
};

struct Counts {
  double syscalls = -1;
  double task_ms = -1;
  double switches = -1;
};

Counts read_perf_csv(const std::filesystem::path& file) {
  Counts c;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    if (f.size() < 3) continue;
    char* end = nullptr;
    const double v = std::strtod(f[0].c_str(), &end);
    if (end == f[0].c_str()) continue;  // "<not counted>"
    if (f[2] == "raw_syscalls:sys_enter") c.syscalls = v;
    else if (f[2].rfind("task-clock", 0) == 0) c.task_ms = v;
    else if (f[2] == "context-switches") c.switches = v;
  }
  return c;
}

struct Cost {
  double syscalls = -1;  // per request
  double cpu_us = -1;
  double switches = -1;
  std::size_t errors = 0;
};

// `n` requests on one kept-alive connection, counted by perf on `pid`.
Cost measure_cost(int port, const std::string& pids, const Kind& k, int n) {
  Conn c(port);
  warm_up(c, k, false, 200);
  const auto file = scratch_file("perf");
  Cost out;
  {
    Attached perf({"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter,task-clock,context-switches", "-p", pids,
                   "-o", file.string()});
    out.errors = serial_on(c, k, false, n).errors;
    if (!perf.stop()) return out;
  }
  const Counts counts = read_perf_csv(file);
  std::filesystem::remove(file);
  const double d = static_cast<double>(n);
  if (counts.syscalls >= 0) out.syscalls = counts.syscalls / d;
  if (counts.task_ms >= 0) out.cpu_us = counts.task_ms * 1000.0 / d;
  if (counts.switches >= 0) out.switches = counts.switches / d;
  return out;
}

struct Traced {
  double calls = 0;   // per request
  double errors = 0;  // per request
};

// System calls by name per request, from strace -c on every thread of `pid`.
std::map<std::string, Traced> trace_calls(int port, const std::string& pids, const Kind& k, int n) {
  std::map<std::string, Traced> out;
  Conn c(port);
  warm_up(c, k, false, 200);
  const auto file = scratch_file("strace");
  {
    std::vector<std::string> args{"strace", "-c", "-f", "-qq", "-o", file.string()};
    std::stringstream list(pids);
    for (std::string one; std::getline(list, one, ',');) {
      args.push_back("-p");
      args.push_back(one);
    }
    Attached strace(args);
    (void)serial_on(c, k, false, n);
    if (!strace.stop()) return out;
  }
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '%' || line[0] == '-') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string t; ss >> t;) f.push_back(t);
    if (f.size() < 5 || f.back() == "total") continue;
    Traced t;
    t.calls = std::strtod(f[3].c_str(), nullptr) / n;
    if (f.size() >= 6) t.errors = std::strtod(f[4].c_str(), nullptr) / n;
    out[f.back()] = t;
  }
  std::filesystem::remove(file);
  return out;
}

// ---- the run -------------------------------------------------------------------

struct Target {
  std::string name;  // "direct", "proxy", "previous", or a plain proxy's name
  int port = 0;
  int pid = 0;
  bool plain = false;  // a reverse proxy without a cache: no hit rows
  std::string pids;    // every process that serves, comma-separated (default: pid)

  std::string pid_list() const { return pids.empty() ? std::to_string(pid) : pids; }
  bool counted() const { return pid != 0 || !pids.empty(); }
};

// One row of the concurrency-1 table: a target, and for proxies whether the
// request is a cache miss or an exact hit.
struct Path {
  const Target* target;
  bool hit;
  std::string label() const {
    if (target->name == "direct" || target->plain) return target->name;
    return target->name + (hit ? " hit" : " miss");
  }
};

struct Series {
  std::vector<double> p50, p99, ttfb, first_event;
  std::vector<double> add50, add99, add_ttfb, add_first_event;  // against the same run's direct values
  std::size_t errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Target direct, proxy, previous;
  direct.name = "direct";
  proxy.name = "proxy";
  previous.name = "previous";
  std::vector<Target> plains;
  plains.reserve(8);  // pointers to them are kept below
  int runs = 5, requests = 2000, cost_requests = 2000;
  double seconds = 2.0;
  bool trace = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--direct") direct.port = v;
    else if (a == "--direct-pid") direct.pid = v;
    else if (a == "--proxy") proxy.port = v;
    else if (a == "--proxy-pid") proxy.pid = v;
    else if (a == "--previous") previous.port = v;
    else if (a == "--previous-pid") previous.pid = v;
    else if (a == "--runs") runs = v;
    else if (a == "--requests") requests = v;
    else if (a == "--cost-requests") cost_requests = v;
    else if (a == "--pad") g_pad = static_cast<std::size_t>(v);
    else if (a == "--trace") trace = v != 0;
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--plain") {
      // NAME:PORT:PID[,PID...]
      const std::string spec = argv[i + 1];
      const auto c1 = spec.find(':'), c2 = spec.find(':', c1 == std::string::npos ? 0 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos || plains.size() == plains.capacity()) continue;
      Target t;
      t.name = spec.substr(0, c1);
      t.port = std::atoi(spec.substr(c1 + 1, c2 - c1 - 1).c_str());
      t.plain = true;
      t.pids = spec.substr(c2 + 1);
      t.pid = std::atoi(t.pids.c_str());
      if (t.port > 0) plains.push_back(std::move(t));
    }
  }
  // A plain closed-loop load on one port, for profiling by hand:
  //   proxy_overhead --load PORT [--kind K] [--conns C] [--seconds S] [--pad BYTES]
  if (const long port = flag(argc, argv, "--load", 0); port > 0) {
    g_nonce = std::to_string(::getpid());
    const Kind& k = kKinds[std::clamp<long>(flag(argc, argv, "--kind", 0), 0, 3)];
    const int conns = static_cast<int>(flag(argc, argv, "--conns", 64));
    Sample s = load(static_cast<int>(port), k, false, conns, seconds, 0);
    std::printf("%s x%d: %.0f req/s, p50 %.0f us, p99 %.0f us, %zu errors\n", k.name, conns,
                static_cast<double>(s.latency_us.size()) / seconds, pct(s.latency_us, 0.5), pct(s.latency_us, 0.99),
                s.errors);
    return 0;
  }
  if (direct.port == 0 || proxy.port == 0 || runs < 1 || requests < 1 || cost_requests < 1) {
    std::fprintf(stderr,
                 "usage: proxy_overhead --direct PORT --proxy PORT [--proxy-pid PID] [--direct-pid PID]\n"
                 "       [--previous PORT --previous-pid PID] [--plain NAME:PORT:PID[,PID...]]...\n"
                 "       [--runs N] [--requests N] [--seconds S]\n"
                 "       [--cost-requests N] [--pad BYTES] [--trace 0|1]\n");
    return 2;
  }
  g_nonce = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  std::vector<const Target*> proxies{&proxy};
  if (previous.port) proxies.push_back(&previous);
  for (const Target& t : plains) proxies.push_back(&t);

  std::map<std::string, long> idle_rss;
  for (const Target* t : proxies)
    if (t->pid && !t->plain) idle_rss[t->name] = rss_kib(t->pid, "VmRSS:");

  // Concurrency 1: every path of a kind in turn, the order reversed every
  // other run so that a drift of the machine weighs on all paths alike.
  std::vector<Path> paths{{&direct, false}};
  for (const Target* t : proxies) paths.push_back({t, false});
  for (const Target* t : proxies)
    if (!t->plain) paths.push_back({t, true});
  constexpr int kKindCount = 4;
  std::map<std::string, Series> c1[kKindCount];
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < kKindCount; ++k) {
      std::vector<Path> order = paths;
      if (r % 2) std::reverse(order.begin() + 1, order.end());
      std::map<std::string, Sample> got;
      for (const Path& p : order) {
        if (p.hit && !kKinds[k].stream) continue;  // only streamed answers are cached
        got[p.label()] = serial(p.target->port, kKinds[k], p.hit, 200, requests);
      }
      Sample& d = got["direct"];
      const double d50 = pct(d.latency_us, 0.5), d99 = pct(d.latency_us, 0.99);
      const double dt = pct(d.ttfb_us, 0.5), de = pct(d.first_event_us, 0.5);
      for (auto& [label, s] : got) {
        Series& out = c1[k][label];
        out.errors += s.errors;
        out.p50.push_back(pct(s.latency_us, 0.5));
        out.p99.push_back(pct(s.latency_us, 0.99));
        out.ttfb.push_back(pct(s.ttfb_us, 0.5));
        out.first_event.push_back(pct(s.first_event_us, 0.5));
        out.add50.push_back(out.p50.back() - d50);
        out.add99.push_back(out.p99.back() - d99);
        out.add_ttfb.push_back(out.ttfb.back() - dt);
        out.add_first_event.push_back(out.first_event.back() - de);
      }
    }
    std::fprintf(stderr, "run %d/%d: concurrency 1 done\n", r + 1, runs);
  }

  // Cost per request: perf on each process in turn, alternating.
  const int cost_kinds[] = {0, 1};
  std::vector<const Target*> costed;
  if (direct.pid) costed.push_back(&direct);
  for (const Target* t : proxies)
    if (t->counted()) costed.push_back(t);
  std::map<std::string, std::vector<Cost>> cost[2];
  for (int r = 0; r < runs; ++r) {
    for (int ck = 0; ck < 2; ++ck) {
      std::vector<const Target*> order = costed;
      if (r % 2) std::reverse(order.begin(), order.end());
      for (const Target* t : order)
        cost[ck][t->name].push_back(measure_cost(t->port, t->pid_list(), kKinds[cost_kinds[ck]], cost_requests));
    }
  }
  std::map<std::string, std::map<std::string, Traced>> traced;
  if (trace)
    for (const Target* t : costed)
      traced[t->name] = trace_calls(t->port, t->pid_list(), kKinds[0], std::min(cost_requests, 1000));
  std::fprintf(stderr, "cost per request done\n");

  // Peak rate at concurrency 64, sampling the proxies' memory meanwhile.
  std::atomic<bool> sampling{true};
  std::map<std::string, std::atomic<long>> load_rss;
  for (const Target* t : proxies) load_rss[t->name] = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      for (const Target* t : proxies) {
        const long v = t->pid && !t->plain ? rss_kib(t->pid, "VmRSS:") : -1;
        auto& slot = load_rss[t->name];
        if (v > slot.load()) slot.store(v);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int peak_kinds[] = {0, 1};
  std::map<std::string, std::vector<double>> peak[2], peak_p99[2];
  const int peak_runs = std::max(1, std::min(runs, 3));
  for (int r = 0; r < peak_runs; ++r) {
    for (int pk = 0; pk < 2; ++pk) {
      const Kind& k = kKinds[peak_kinds[pk]];
      std::vector<Path> order = paths;
      if (r % 2) std::reverse(order.begin() + 1, order.end());
      for (const Path& p : order) {
        if (p.hit && !k.stream) continue;
        Peak got = peak_rps(p.target->port, k, p.hit, seconds);
        peak[pk][p.label()].push_back(got.rps);
        peak_p99[pk][p.label()].push_back(got.p99_us);
      }
    }
    std::fprintf(stderr, "run %d/%d: concurrency 64 done\n", r + 1, peak_runs);
  }
  sampling.store(false);
  sampler.join();

  // ---- the tables ----
  std::printf(
      "\nLatency at concurrency 1 (medians of %d runs, %d requests each; microseconds; \"+\" is the time\n"
      "added to the direct path of the same run, with its spread over the runs as min..max)\n\n",
      runs, requests);
  std::printf("%-16s %-14s %7s %7s %7s %-13s %7s %-13s %7s %-13s %7s\n", "request", "path", "p50", "p99", "+p50",
              "  (spread)", "+p99", "  (spread)", "+ttfb", "  (spread)", "+event");
  for (int k = 0; k < kKindCount; ++k) {
    for (const Path& p : paths) {
      auto it = c1[k].find(p.label());
      if (it == c1[k].end()) continue;
      const Series& s = it->second;
      std::printf("%-16s %-14s %7.0f %7.0f", kKinds[k].name, p.label().c_str(), median(s.p50), median(s.p99));
      if (p.target == &direct) {
        std::printf(" %7s %-13s %7s %-13s", "", "", "", "");
      } else {
        std::printf(" %+7.0f %-13s %+7.0f %-13s", median(s.add50), ("  " + spread(s.add50)).c_str(), median(s.add99),
                    ("  " + spread(s.add99)).c_str());
      }
      if (!kKinds[k].stream) {
        std::printf(" %7s %-13s %7s", "-", "", "-");
      } else if (p.target == &direct) {
        std::printf(" %7.0f %-13s %7.0f", median(s.ttfb), "", median(s.first_event));
      } else {
        std::printf(" %+7.0f %-13s %+7.0f", median(s.add_ttfb), ("  " + spread(s.add_ttfb)).c_str(),
                    median(s.add_first_event));
      }
      std::printf("%s\n", s.errors ? ("  errors: " + std::to_string(s.errors)).c_str() : "");
    }
  }
  std::printf(
      "\n  +ttfb: first byte of the body (for the proxy its bootstrap comment); +event: first event of\n"
      "  the answer; direct rows show the absolute times.\n");

  if (!costed.empty()) {
    std::printf(
        "\nCost of one request on a kept-alive connection (perf stat on the process; medians of %d runs of\n"
        "%d requests, spread min..max; direct is the mock upstream alone)\n\n",
        runs, cost_requests);
    std::printf("%-16s %-10s %10s %-13s %12s %-13s %12s\n", "request", "process", "syscalls", "  (spread)", "CPU us",
                "  (spread)", "ctx switches");
    for (int ck = 0; ck < 2; ++ck) {
      for (const Target* t : costed) {
        const auto& v = cost[ck][t->name];
        std::vector<double> sys, cpu, sw;
        std::size_t errors = 0;
        for (const Cost& c : v) {
          if (c.syscalls >= 0) sys.push_back(c.syscalls);
          if (c.cpu_us >= 0) cpu.push_back(c.cpu_us);
          if (c.switches >= 0) sw.push_back(c.switches);
          errors += c.errors;
        }
        if (sys.empty() && cpu.empty()) {
          std::printf("%-16s %-10s %10s   (perf stat unavailable)\n", kKinds[cost_kinds[ck]].name, t->name.c_str(),
                      "-");
          continue;
        }
        std::printf("%-16s %-10s %10.1f %-13s %12.0f %-13s %12.2f%s\n", kKinds[cost_kinds[ck]].name, t->name.c_str(),
                    median(sys), ("  " + spread(sys, "%.1f")).c_str(), median(cpu), ("  " + spread(cpu)).c_str(),
                    median(sw), errors ? ("  errors: " + std::to_string(errors)).c_str() : "");
      }
    }
  }

  if (!traced.empty()) {
    std::printf("\nSystem calls per chat request by name (strace -c -f on every thread; failed calls in brackets)\n\n");
    std::map<std::string, bool> names;
    for (const auto& [who, calls] : traced)
      for (const auto& [name, t] : calls) names[name] = true;
    std::printf("%-20s", "syscall");
    for (const Target* t : costed) std::printf(" %16s", t->name.c_str());
    std::printf("\n");
    for (const auto& [name, unused] : names) {
      std::printf("%-20s", name.c_str());
      for (const Target* t : costed) {
        auto& calls = traced[t->name];
        auto it = calls.find(name);
        char cell[48] = "-";
        if (it != calls.end()) {
          if (it->second.errors > 0.005)
            std::snprintf(cell, sizeof cell, "%.2f (%.2f)", it->second.calls, it->second.errors);
          else std::snprintf(cell, sizeof cell, "%.2f", it->second.calls);
        }
        std::printf(" %16s", cell);
      }
      std::printf("\n");
    }
  }

  std::printf("\nPeak requests per second at concurrency 64 with p99 under 10 ms (medians of %d runs of %.1f s)\n\n",
              peak_runs, seconds);
  std::printf("%-16s %-14s %10s %-15s %10s\n", "request", "path", "req/s", "  (spread)", "p99 (us)");
  for (int pk = 0; pk < 2; ++pk)
    for (const Path& p : paths) {
      auto it = peak[pk].find(p.label());
      if (it == peak[pk].end()) continue;
      std::printf("%-16s %-14s %10.0f %-15s %10.0f\n", kKinds[peak_kinds[pk]].name, p.label().c_str(),
                  median(it->second), ("  " + spread(it->second)).c_str(), median(peak_p99[pk][p.label()]));
    }

  // zentu against each plain proxy of the same run: the share of its peak
  // rate, and its added latency and CPU per request as multiples of theirs.
  if (!plains.empty()) {
    auto cpu_of = [&](int ck, const std::string& name) {
      std::vector<double> cpu;
      for (const Cost& c : cost[ck][name])
        if (c.cpu_us >= 0) cpu.push_back(c.cpu_us);
      return cpu.empty() ? -1.0 : median(cpu);
    };
    auto ratio = [](double a, double b) {
      char cell[32] = "-";
      if (a > 0 && b > 0) std::snprintf(cell, sizeof cell, "%.2fx", a / b);
      return std::string(cell);
    };
    std::printf("\nzentu (proxy miss) against the plain proxies of this run\n\n");
    std::printf("%-16s %-10s %14s %12s %12s %12s\n", "request", "against", "req/s share", "+p50 ratio", "+p99 ratio",
                "CPU ratio");
    for (int k : {0, 1}) {
      const Kind& kind = kKinds[k];
      const auto zentu_c1 = c1[k].find("proxy miss");
      for (const Target& t : plains) {
        const auto plain_c1 = c1[k].find(t.name);
        std::string share = "-";
        const auto zr = peak[k].find("proxy miss"), pr = peak[k].find(t.name);
        if (zr != peak[k].end() && pr != peak[k].end() && median(pr->second) > 0) {
          char cell[32];
          std::snprintf(cell, sizeof cell, "%.0f %%", 100.0 * median(zr->second) / median(pr->second));
          share = cell;
        }
        std::string r50 = "-", r99 = "-";
        if (zentu_c1 != c1[k].end() && plain_c1 != c1[k].end()) {
          r50 = ratio(median(zentu_c1->second.add50), median(plain_c1->second.add50));
          r99 = ratio(median(zentu_c1->second.add99), median(plain_c1->second.add99));
        }
        std::printf("%-16s %-10s %14s %12s %12s %12s\n", kind.name, t.name.c_str(), share.c_str(), r50.c_str(),
                    r99.c_str(), ratio(cpu_of(k, "proxy"), cpu_of(k, t.name)).c_str());
      }
    }
    std::printf(
        "\n  req/s share: zentu's peak rate as a share of theirs; +p50/+p99 ratio: the time zentu adds to\n"
        "  the direct path at concurrency 1 over the time they add; CPU ratio: CPU per request, zentu over\n"
        "  theirs.\n");
  }

  for (const Target* t : proxies) {
    if (!t->pid || t->plain) continue;
    std::printf("\n%s resident memory: idle %.1f MiB, under load (peak sampled) %.1f MiB, high-water mark %.1f MiB",
                t->name.c_str(), static_cast<double>(idle_rss[t->name]) / 1024.0,
                static_cast<double>(load_rss[t->name].load()) / 1024.0,
                static_cast<double>(rss_kib(t->pid, "VmHWM:")) / 1024.0);
  }
  std::printf("\n");
  return 0;
}
