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

tmp="$(mktemp -d)"
mock_pid=""
proxy_pid=""
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to 10 s for a pattern in a log file and prints the first match.
wait_for() {
  local file="$1" pattern="$2"
  for _ in $(seq 1 200); do
    if grep -m1 -oE "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$pattern' in $file:" >&2
  cat "$file" >&2
  return 1
}

"$build/bench/mock_upstream" 2 >"$tmp/mock.log" 2>&1 &
mock_pid=$!
mock_port="$(wait_for "$tmp/mock.log" 'port=[0-9]+' | cut -d= -f2)"

mkdir -p "$tmp/home" "$tmp/state"
# Default settings except the replay delay of cache hits (0, to measure the
# proxy rather than the pacing).
HOME="$tmp/home" \
  ZENTU_UPSTREAM_URL="http://127.0.0.1:$mock_port" \
  ZENTU_LISTEN_ADDR=127.0.0.1:0 \
  ZENTU_METRICS_ADDR=127.0.0.1:0 \
  ZENTU_CACHE_DB="$tmp/cache.db" \
  ZENTU_STATE_DIR="$tmp/state" \
  ZENTU_CACHE_HIT_DELAY_MS=0 \
  "$build/zentu-proxy" >"$tmp/proxy.log" 2>&1 &
proxy_pid=$!
proxy_addr="$(wait_for "$tmp/proxy.log" 'proxy listening addr=[^ ]+' | sed 's/.*addr=//; s/"//g')"
proxy_port="${proxy_addr##*:}"
sleep 1  # let start-up work settle before the idle memory reading

echo "mock upstream on 127.0.0.1:$mock_port, proxy on $proxy_addr (pid $proxy_pid)"
"$build/bench/proxy_overhead" --direct "$mock_port" --proxy "$proxy_port" --proxy-pid "$proxy_pid" \
  --runs "$runs" --requests "$requests" --seconds "$seconds"

if ! kill -0 "$proxy_pid" 2>/dev/null; then
  wait "$proxy_pid" 2>/dev/null || echo "proxy exited during the run with status $?; last log lines:"
  proxy_pid=""
  tail -5 "$tmp/proxy.log"
fi
hits="$(grep -c 'cache hit' "$tmp/proxy.log" || true)"
misses="$(grep -c 'cache miss' "$tmp/proxy.log" || true)"
echo "proxy log: $hits cache hits, $misses cache misses"

echo
echo "Heavy stages on a 200 KB coding prompt (medians of $runs repetitions)"
"$build/bench/bench_heavy_stages" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E '^(-|Benchmark|BM_)' | grep -vE '_(mean|stddev|cv) '
