#!/usr/bin/env bash
# Proxy overhead, measured side by side: starts the mock upstream and the
# proxy on loopback, runs the same load straight at the mock and through the
# proxy, prints one table, then the heavy-stage costs on a 200 KB prompt.
# Everything runs in a temporary directory and is stopped on exit.
#
#   bench/proxy_overhead.sh [build dir]     (default: build-bench)
#   RUNS=5 REQUESTS=2000 SECONDS_PER_RUN=2 to change the amount of load.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
runs="${RUNS:-5}"
requests="${REQUESTS:-2000}"
seconds="${SECONDS_PER_RUN:-1}"

for bin in zentu-proxy bench/mock_upstream bench/proxy_overhead bench/bench_heavy_stages; do
  [ -x "$build/$bin" ] || { echo "missing $build/$bin: build it first (make bench-proxy)" >&2; exit 1; }
done

source "$here/bench/lib.sh"
# Default settings except the replay delay of cache hits (0, to measure the
# proxy rather than the pacing).
start_stack "$build" ZENTU_CACHE_HIT_DELAY_MS=0
proxy_addr="127.0.0.1:$proxy_port"
sleep 1  # let start-up work settle before the idle memory reading

echo "mock upstream on 127.0.0.1:$mock_port, proxy on $proxy_addr (pid $proxy_pid)"
"$build/bench/proxy_overhead" --direct "$mock_port" --proxy "$proxy_port" --proxy-pid "$proxy_pid" \
  --runs "$runs" --requests "$requests" --seconds "$seconds"

check_proxy_alive || true
hits="$(grep -c 'cache hit' "$tmp/proxy.log" || true)"
misses="$(grep -c 'cache miss' "$tmp/proxy.log" || true)"
echo "proxy log: $hits cache hits, $misses cache misses"

echo
echo "Heavy stages on a 200 KB coding prompt (medians of $runs repetitions)"
"$build/bench/bench_heavy_stages" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E '^(-|Benchmark|BM_)' | grep -vE '_(mean|stddev|cv) '
