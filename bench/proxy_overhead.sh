#!/usr/bin/env bash
# Proxy overhead, measured side by side: starts the mock upstream, the proxy,
# (when given) a previous build of the proxy, and HAProxy and nginx as plain
# reverse proxies on loopback, runs the same
# load straight at the mock and through each proxy, prints the tables of
# bench/proxy_overhead.cpp, then the cost of each stage of the request road
# and the heavy stages on a 200 KB prompt. Everything runs in a temporary
# directory and is stopped on exit.
#
#   bench/proxy_overhead.sh [build dir] [previous zentu-proxy binary]
#   (default: build-bench, no previous build)
#   RUNS=5 REQUESTS=2000 SECONDS_PER_RUN=1 COST_REQUESTS=2000 PAD=2048 change
#   the amount of load and the size of the prompt; TRACE=0 leaves out strace.
#   PROXY_CPUS=2,3 MOCK_CPUS=0,1 LOAD_CPUS=4-7 pin the processes (taskset);
#   PIN=0 leaves them unpinned; PLAIN=0 leaves out HAProxy and nginx.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
previous_bin="${2:-}"
runs="${RUNS:-5}"
requests="${REQUESTS:-2000}"
seconds="${SECONDS_PER_RUN:-1}"
cost_requests="${COST_REQUESTS:-2000}"
pad="${PAD:-2048}"
trace="${TRACE:-1}"

for bin in zentu-proxy bench/mock_upstream bench/proxy_overhead bench/bench_heavy_stages bench/bench_road_stages; do
  [ -x "$build/$bin" ] || { echo "missing $build/$bin: build it first (make bench-proxy)" >&2; exit 1; }
done
if [ -n "$previous_bin" ] && [ ! -x "$previous_bin" ]; then
  echo "missing previous build $previous_bin" >&2
  exit 1
fi

# The proxy on two CPUs of its own, the mock and the load generator on
# others, when the machine has enough of them.
pin_proxy=() pin_mock=() pin_load=()
if [ "${PIN:-1}" != 0 ] && command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then
  pin_proxy=(taskset -c "${PROXY_CPUS:-2,3}")
  pin_mock=(taskset -c "${MOCK_CPUS:-0,1}")
  pin_load=(taskset -c "${LOAD_CPUS:-4-7}")
fi
if ! command -v perf >/dev/null; then echo "perf not found: no cost per request" >&2; fi

source "$here/bench/lib.sh"
# Default settings except the replay delay of cache hits (0, to measure the
# proxy rather than the pacing).
mock_wrap=("${pin_mock[@]}")
proxy_wrap=("${pin_proxy[@]}")
start_stack "$build" ZENTU_CACHE_HIT_DELAY_MS=0
previous_args=()
if [ -n "$previous_bin" ]; then
  start_proxy previous "$previous_bin" ZENTU_CACHE_HIT_DELAY_MS=0
  previous_args=(--previous "$previous_port" --previous-pid "$previous_pid")
fi
# HAProxy and nginx as plain reverse proxies in front of the same mock, on
# the proxy's CPUs with as many threads (workers) as it has CPUs there: the
# floor a proxy hop costs on this machine. Left out when not installed.
plain_threads=2
if [ ${#pin_proxy[@]} -gt 0 ]; then
  plain_threads="$(taskset -c "${pin_proxy[2]}" nproc)"
fi
plain_args=()
if [ "${PLAIN:-1}" != 0 ]; then
  if start_haproxy "$plain_threads"; then
    plain_args+=(--plain "haproxy:$haproxy_port:$haproxy_pid")
  else
    echo "haproxy not installed: left out (apt-get install haproxy)" >&2
  fi
  if start_nginx "$plain_threads"; then
    plain_args+=(--plain "nginx:$nginx_port:$nginx_workers")
  else
    echo "nginx not installed: left out (apt-get install nginx)" >&2
  fi
fi
sleep 1  # let start-up work settle before the idle memory reading

echo "mock upstream on 127.0.0.1:$mock_port (pid $mock_pid), proxy on 127.0.0.1:$proxy_port (pid $proxy_pid)"
[ -n "$previous_bin" ] && echo "previous build $previous_bin on 127.0.0.1:$previous_port (pid $previous_pid)"
[ ${#pin_proxy[@]} -gt 0 ] && echo "pinned: proxies ${pin_proxy[2]}, mock ${pin_mock[2]}, load ${pin_load[2]}"
[ -n "${haproxy_pid:-}" ] && echo "haproxy on 127.0.0.1:$haproxy_port (pid $haproxy_pid, $plain_threads threads)"
[ -n "${nginx_pid:-}" ] && echo "nginx on 127.0.0.1:$nginx_port (workers $nginx_workers)"
"${pin_load[@]}" "$build/bench/proxy_overhead" --direct "$mock_port" --direct-pid "$mock_pid" \
  --proxy "$proxy_port" --proxy-pid "$proxy_pid" "${previous_args[@]}" "${plain_args[@]}" \
  --runs "$runs" --requests "$requests" --seconds "$seconds" --cost-requests "$cost_requests" --pad "$pad" \
  --trace "$trace"

check_proxy_alive || true
hits="$(grep -c 'cache hit' "$tmp/proxy.log" || true)"
misses="$(grep -c 'cache miss' "$tmp/proxy.log" || true)"
echo "proxy log: $hits cache hits, $misses cache misses"

echo
echo "Stages of the request road, in process (medians of $runs repetitions): the bench's chat request"
echo "(a prompt of about $pad bytes) and the 200 KB coding prompt"
PAD="$pad" "${pin_proxy[@]}" "$build/bench/bench_road_stages" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^(-|Benchmark|BM_)' | grep -vE '_(mean|stddev|cv) '

echo
echo "Heavy stages on a 200 KB coding prompt (medians of $runs repetitions)"
"${pin_proxy[@]}" "$build/bench/bench_heavy_stages" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^(-|Benchmark|BM_)' | grep -vE '_(mean|stddev|cv) '
