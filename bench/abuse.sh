#!/usr/bin/env bash
# The proxy under abuse and long runs, driven from outside against the real
# binary and the mock upstream on loopback:
#   1. one streamed event of 8 MiB: the proxy's CPU time to relay it;
#   2. 20,000 slow clients (half a head, or a head and half a body) flood the
#      data plane while /healthz of both listeners is probed;
#   3. a soak of 1,000,000 unique prompts from one credential, sampling the
#      proxy's anonymous memory.
#
#   bench/abuse.sh [build dir] [large-event|slow-clients|soak ...]
#   (default: build-bench, all three)
#   SLOW_CLIENTS=20000 SOAK_REQUESTS=1000000 SOAK_CONNS=8 to change the load.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
shift || true
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(large-event slow-clients soak)

for bin in zentu-proxy bench/mock_upstream bench/slow_clients bench/soak; do
  [ -x "$build/$bin" ] || { echo "missing $build/$bin: build it first (make bench-abuse)" >&2; exit 1; }
done
# Each slow client holds a descriptor in the driver and one in the proxy.
ulimit -n "$(ulimit -Hn)"

source "$here/bench/lib.sh"
start_stack "$build" ZENTU_LOG=warn,zentu_proxy::server=info
echo "mock upstream on 127.0.0.1:$mock_port, proxy on $proxy_port, control plane on $control_port (pid $proxy_pid)"
echo "open-file limit: $(ulimit -n)"

large_event() {
  echo
  echo "== One streamed event of 8 MiB made of short lines"
  local before after bytes start end
  before="$(proxy_cpu_ticks)"
  start="$(date +%s.%N)"
  bytes="$(curl -sS -N -o /dev/null -w '%{size_download}' "http://127.0.0.1:$proxy_port/v1/chat/completions" \
    -H 'content-type: application/json' -H 'authorization: Bearer sk-bench-0000' \
    -d '{"model":"bench-large-event","messages":[{"role":"user","content":"one large event"}],"stream":true}')"
  end="$(date +%s.%N)"
  after="$(proxy_cpu_ticks)"
  awk -v b="$bytes" -v t0="$start" -v t1="$end" -v c=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "relayed %.1f MiB in %.2f s; proxy CPU %.2f s\n", b / 1048576, t1 - t0, c / hz }'
  check_proxy_alive
}

slow_clients() {
  echo
  echo "== ${SLOW_CLIENTS:-20000} slow clients on the data plane"
  "$build/bench/slow_clients" --port "$proxy_port" --control-port "$control_port" \
    --conns "${SLOW_CLIENTS:-20000}" --procs 4 --observe 25
  check_proxy_alive
}

soak() {
  echo
  echo "== Soak: ${SOAK_REQUESTS:-1000000} unique prompts from one credential (every 6th streamed)"
  "$build/bench/soak" --port "$proxy_port" --pid "$proxy_pid" --requests "${SOAK_REQUESTS:-1000000}" \
    --conns "${SOAK_CONNS:-8}" --samples 20 --stream-every 6
  check_proxy_alive
}

for part in "${parts[@]}"; do
  case "$part" in
    large-event) large_event ;;
    slow-clients) slow_clients ;;
    soak) soak ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
