/*
 * Starts the proxy process, serves on one or two listeners and shuts down in order. run_proxy
 * loads the configuration, sets up telemetry, and calls Server::create and then run; create opens
 * the store and builds the routers, and run binds them to addresses that have passed the loopback
 * guards. With two listeners, each serving task waits for the shutdown signal itself and reports
 * to a shared FirstToFinish, which wakes run. Queued cache entries and recorder events are then
 * flushed on the blocking pool, and the span exporter is shut down last.
 */
#include "server/server.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/semantic.hpp"
#include "flight_recorder/recorder.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "metrics/registry.hpp"
#include "model_road/state.hpp"
#include "router/routes.hpp"
#include "server/wiring.hpp"
#include "telemetry/log.hpp"
#include "telemetry/otel.hpp"
#include "util/unicode.hpp"

namespace zentu::server {

namespace {

constexpr std::string_view kEntry = "zentu_proxy";
constexpr std::string_view kTarget = "zentu_proxy::server";

// Accepts one leading "+" and then one to five digits. The length limit keeps the sum at 99999 at
// most, so it cannot overflow before the range check: "65535" passes, "65536" fails, and "008080"
// is refused for its six characters.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The canonical text of an IP address, none when the text is not one.
std::optional<std::string> canonical_ip(std::string_view text, bool v6) {
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  std::string s(text);
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, s.c_str(), buf) != 1) return std::nullopt;
  // Converting back gives one spelling per address: "0:0:0:0:0:0:0:1" comes out as "::1", the form
  // that is_loopback compares with.
  if (!inet_ntop(family, buf, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

http::SocketAddress resolve(std::string_view text, const char* override_var, std::string_view allowed_msg,
                            std::string_view refused_msg) {
  http::SocketAddress addr = parse_listen_addr(text);
  if (is_loopback(addr)) return addr;
  if (env_flag_allows(override_var)) {
    ZLOG_WARN(kTarget, allowed_msg, {"requested", addr.to_string()});
    return addr;
  }
  http::SocketAddress bound{"127.0.0.1", addr.port};
  ZLOG_WARN(kTarget, refused_msg, {"requested", addr.to_string()}, {"bound", bound.to_string()});
  return bound;
}

// The outcome of the first of several serving tasks to end.
class FirstToFinish {
 public:
  // `wake` runs once, when the first result is in.
  explicit FirstToFinish(std::function<void()> wake) : wake_(std::move(wake)) {}

  // `which` must not be negative, since -1 marks that no result is in. Later results are dropped,
  // so the first one stays until it is taken.
  void finish(int which, util::Result<void, std::string> result) {
    {
      std::lock_guard lock(mu_);
      if (which_ >= 0) return;
      which_ = which;
      result_ = std::move(result);
    }
    // Called after the lock is released, so the callback may itself use done() or take() without
    // deadlock. Later callers have returned above, which is why it runs once.
    wake_();
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return which_ >= 0;
  }
  // Moves the result out, so call it once, and after done() has returned true; before that the
  // index is still -1.
  std::pair<int, util::Result<void, std::string>> take() {
    std::lock_guard lock(mu_);
    return {which_, std::move(result_)};
  }

 private:
  std::function<void()> wake_;
  // Guards the index and the result together, as the serving tasks and the waiting task may be on
  // different threads.
  mutable std::mutex mu_;
  int which_ = -1;
  util::Result<void, std::string> result_;
};

// Declared ahead because serve_until_signal uses it before its definition.
boost::asio::awaitable<void> watch_shutdown();

// The shared pointers are taken by value so that the coroutine frame owns them: the task is
// spawned detached, and nobody else is bound to keep the server and the result holder alive for
// it.
boost::asio::awaitable<void> serve_until_signal(std::shared_ptr<http::Server> server, int which,
                                                std::shared_ptr<FirstToFinish> finished) {
  auto result = co_await server->serve_with_graceful_shutdown(watch_shutdown());
  finished->finish(which, std::move(result));
}

// Its completion is what tells a server to stop. It also completes when waiting for the signal
// fails; the error then goes to stderr.
boost::asio::awaitable<void> watch_shutdown() {
  auto sig = co_await http::shutdown_signal();
  if (!sig) std::cerr << sig.error() << "\n";
  else ZLOG_INFO(kTarget, "shutdown signal received");
}

}  // namespace

// Tries the bracketed IPv6 form, then IPv4 with a port, then a bare port, and falls through to the
// default when none fits. "localhost:9000" therefore loses its port too, because the host part is
// not an address.
http::SocketAddress parse_listen_addr(std::string_view text) {
  // "[v6]:port"
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close != std::string_view::npos) {
      auto ip = canonical_ip(text.substr(1, close - 1), true);
      auto port = parse_port(text.substr(close + 2));
      // The character after "]:" is read last on purpose: a parsed port proves that the text goes
      // on there, so the index is in range.
      if (ip && port && text[close + 2] != '+') return {*ip, *port};
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos && colon > 0) {
    // Splitting at the last colon makes an unbracketed "::1:8080" try "::1" as IPv4, which fails;
    // the bare-port form below then refuses ":1:8080", and the default is returned.
    auto ip = canonical_ip(text.substr(0, colon), false);
    std::string_view port_text = text.substr(colon + 1);
    auto port = parse_port(port_text);
    if (ip && port && !port_text.starts_with('+')) return {*ip, *port};
  }
  // ":9000" arrives here because the branch above asks for at least one character before the
  // colon.
  if (text.starts_with(":")) {
    if (auto port = parse_port(text.substr(1))) return {"0.0.0.0", *port};
  }
  return {"0.0.0.0", 8080};
}

bool is_loopback(const http::SocketAddress& a) {
  if (a.is_v6()) return a.ip == "::1";
  return a.ip.starts_with("127.");
}

// Each listener has its own variable, so opening the proxy to other hosts leaves the control API
// on loopback.
http::SocketAddress resolve_proxy_addr(std::string_view text) {
  return resolve(text, "ZENTU_ALLOW_REMOTE_LISTEN",
                 "ZENTU_ALLOW_REMOTE_LISTEN is set \xE2\x80\x94 the LLM proxy is reachable off-host.              "
                 "Prefer a bridge token and an authenticated tunnel.",
                 "proxy refused a non-loopback bind; coerced to loopback.          Set ZENTU_ALLOW_REMOTE_LISTEN=true "
                 "to override (e.g. public tunnel).");
}

// The same variable also sets allow_remote_control in build_wiring, so it changes more than the
// bind address.
http::SocketAddress resolve_control_addr(std::string_view text) {
  return resolve(text, "ZENTU_ALLOW_REMOTE_CONTROL",
                 "ZENTU_ALLOW_REMOTE_CONTROL is set \xE2\x80\x94 the control API (kill switch, approvals, event "
                 "ingestion) is reachable off-host. Ensure an authenticated tunnel fronts it.",
                 "control API refused a non-loopback bind; coerced to loopback. Set ZENTU_ALLOW_REMOTE_CONTROL=true to "
                 "override.");
}

util::Result<std::unique_ptr<Server>, std::string> Server::create(const http::Executor& ex, config::Config config) {
  auto store = open_store(config);
  if (!store) return util::unexpected(store.error().debug_string());

  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Server> s(new Server());
  s->ex_ = ex;
  // Kept in the Server, so the worker's handle lives as long as the object and is released if a
  // later step here fails.
  s->eviction_ = cache::eviction::start_eviction_worker(*store, config.eviction_interval);

  metrics::MetricsRegistry registry;
  registry.set_usd_per_token(config.dashboard_usd_per_token);
  registry.install_schema_telemetry();
  registry.set_cache_key_strategy(cache::semantic::strategy_name(config.cache_key_strategy), config.cache_window_size);
  // If counting fails, the gauge keeps its initial value and start-up goes on.
  if (auto n = store->count()) registry.cache_entries->set(static_cast<double>(*n));

  http::ClientOptions options;
  options.max_idle_per_host = 8;
  options.tcp_keepalive_idle = std::chrono::seconds(60);
  options.load_tls_now = true;  // not on the first https request
  auto client = http::Client::create(ex, options);
  if (!client) return util::unexpected(client.error());

  // Passes a copy of the store; the original is moved into the Server further down.
  Wiring wiring = build_wiring(config, *store, std::move(*client), std::move(registry));
  s->router_ = router::create_router(wiring.road);
  // Without metrics the control router stays empty, and run takes that as the sign to bind no
  // second listener.
  if (config.enable_metrics) s->control_router_ = router::create_telemetry_router(wiring.control);
  s->road_ = std::move(wiring.road);
  s->store_ = std::move(*store);
  // Moved last, since the steps above still read the configuration.
  s->config_ = std::move(config);
  return s;
}

boost::asio::awaitable<util::Result<void, std::string>> Server::run() {
  const auto& c = config_;
  // Each listener has its own connection bound, sized to the open-file
  // limit, so a flood of the data plane leaves the control plane reachable.
  const http::ListenerBounds bounds = http::listener_bounds(http::open_file_limit());
  http::ConnectionLimits data_limits;
  data_limits.max_connections = bounds.data_plane;
  http::ConnectionLimits control_limits;
  control_limits.max_connections = bounds.control_plane;
  // Moves the router out of the Server, so run can be called just once per object.
  auto proxy = http::Server::bind(ex_, resolve_proxy_addr(c.listen_addr), std::move(*router_), data_limits);
  if (!proxy) co_return util::unexpected(proxy.error());
  // Read from the bound listener and not from the configuration, because the guard may have
  // changed the address.
  std::string addr = (*proxy)->local_address().to_string();
  auto cache_ttl = static_cast<std::uint64_t>(c.cache_ttl.secs);
  auto eviction = static_cast<std::uint64_t>(c.eviction_interval.secs);

  if (control_router_) {
    auto control =
        http::Server::bind(ex_, resolve_control_addr(c.metrics_addr), std::move(*control_router_), control_limits);
    if (!control) co_return util::unexpected(control.error());  // the data-plane listener closes with it
    ZLOG_INFO(kTarget, "pellacore proxy listening", {"addr", addr},
              {"metrics_addr", (*control)->local_address().to_string()}, {"metrics_enabled", true},
              {"upstream", c.upstream_url}, {"cache_db", c.cache_db}, {"cache", c.enable_cache},
              {"redaction", c.enable_redaction}, {"cache_ttl_secs", cache_ttl}, {"cache_eviction_secs", eviction});
    // Whichever server ends first ends the run; the other is left to the
    // process exit. It is not cancelled: cancelling a serving task from
    // another one raced inside the runtime library at shutdown. The wait is
    // a timer that the first result cancels, on this task's executor.
    auto until_done = std::make_shared<boost::asio::steady_timer>(ex_, boost::asio::steady_timer::time_point::max());
    // finish may run on another thread, and a timer must not be touched by two at once; posting
    // puts the cancel on the executor. The callback shares ownership of the timer, so a late wake
    // still finds it.
    auto finished = std::make_shared<FirstToFinish>(
        [ex = ex_, until_done] { boost::asio::post(ex, [until_done] { until_done->cancel(); }); });
    http::spawn_detached(ex_, serve_until_signal(*proxy, 0, finished));
    http::spawn_detached(ex_, serve_until_signal(*control, 1, finished));
    // The flag decides, not the timer: a result that came in before the first wait skips it, and a
    // wake without a result goes round again.
    while (!finished->done()) {
      until_done->expires_at(boost::asio::steady_timer::time_point::max());
      // as_tuple delivers the cancellation as an ignored error code; otherwise co_await would
      // throw it.
      co_await until_done->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Index 0 is the proxy and 1 the control listener, as given to serve_until_signal above.
    auto [which, result] = finished->take();
    if (!result)
      ZLOG_ERROR(kTarget, which == 0 ? "proxy server error" : "metrics server error", {"error", result.error()});
    co_await drain();
    // A serving error has been logged and is not returned, so run_proxy goes on to shut the
    // exporter down and reports status 0.
    co_return util::Result<void, std::string>{};
  }

  ZLOG_INFO(kTarget, "pellacore proxy listening", {"addr", addr}, {"metrics_enabled", false},
            {"upstream", c.upstream_url}, {"cache_db", c.cache_db}, {"cache", c.enable_cache},
            {"redaction", c.enable_redaction}, {"cache_ttl_secs", cache_ttl}, {"cache_eviction_secs", eviction});
  // With one listener there is no race to settle, so this task serves it directly.
  auto r = co_await (*proxy)->serve_with_graceful_shutdown(watch_shutdown());
  if (!r) ZLOG_ERROR(kTarget, "proxy server error", {"error", r.error()});
  co_await drain();
  co_return util::Result<void, std::string>{};
}

boost::asio::awaitable<void> Server::drain() const {
  // Answers completed just before the signal are still queued for the
  // writer threads, which the process exit would stop mid-queue.
  const model_road::RoadState& st = *road_;
  // Both flushes block, so they run on the pool. The reference stays valid because the Server owns
  // the state and this coroutine waits for the job.
  auto job = [&st] {
    st.store.flush();
    st.governance.correlation.recorder->flush();
  };
  co_await st.blocking_pool->run(std::move(job));
}

// Does nothing on C libraries other than glibc, whose mallopt it uses.
void tune_allocator() {
#if defined(__GLIBC__)
  // Setting either turns off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

boost::asio::awaitable<int> run_proxy(http::Executor ex) {
  config::Config config = config::Config::load();
  auto telemetry = telemetry::otel::init_telemetry(ex, config.otel_endpoint);
  std::shared_ptr<telemetry::otel::TracerProvider> provider;
  // Telemetry is optional: on failure the provider stays null, the server still starts, and the
  // shutdown at the end is skipped.
  if (!telemetry) std::cerr << "Failed to initialize telemetry: " << telemetry.error() << "\n";
  else provider = *telemetry;

  // A blank token counts as not set, and so does a blank provider key in the check below.
  bool bridge_auth = config.bridge_token && !util::unicode::is_blank(*config.bridge_token);
  if (bridge_auth && (!config.upstream_api_key || util::unicode::is_blank(*config.upstream_api_key)))
    ZLOG_WARN(kEntry,
              "ZENTU_BRIDGE_TOKEN is set without ZENTU_UPSTREAM_API_KEY \xE2\x80\x94 upstream LLM calls will return "
              "503 until the provider key is configured");
  std::string profile;
  if (auto p = config::env_text("ZENTU_PROFILE")) profile = *p;
  ZLOG_INFO(kEntry, "starting pellacore proxy", {"service", "zentu-proxy"}, {"listen", config.listen_addr},
            {"metrics", config.metrics_addr}, {"upstream", config.upstream_url},
            {"fallback_configured", config.fallback_url.has_value()}, {"bridge_auth", bridge_auth},
            {"profile", profile}, {"cache_strategy", cache::semantic::strategy_name(config.cache_key_strategy)},
            {"cache_window", config.cache_window_size}, {"redaction", config.enable_redaction},
            {"compression", config.enable_compression});

  // The configuration is moved away here, so the start-up events that read it must stay above.
  auto server = Server::create(ex, std::move(config));
  if (!server) {
    std::cerr << "Error: " << server.error() << "\n";
    co_return 1;
  }
  auto ran = co_await (*server)->run();
  if (!ran) {
    std::cerr << "Error: " << ran.error() << "\n";
    co_return 1;
  }
  // Comes after run has drained, so spans from the last requests can still be exported. A failure
  // here is printed but does not change the exit status.
  if (provider) {
    auto shut = co_await provider->shutdown();
    if (!shut) std::cerr << "OTel provider shutdown error: " << shut.error() << "\n";
  }
  co_return 0;
}

}  // namespace zentu::server
