# Shared by the bench scripts that drive the real binary: a temporary
# directory, the mock upstream and the proxy on loopback ports the system
# picks, all stopped and removed on exit. Source it, then call start_stack.
#
# After start_stack: $tmp, $mock_port, $proxy_pid, $proxy_port and
# $control_port are set.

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

# start_stack BUILD_DIR [VAR=VALUE ...]: the mock upstream, then the proxy
# with default settings plus the given environment.
start_stack() {
  local build="$1"
  shift
  "$build/bench/mock_upstream" 2 >"$tmp/mock.log" 2>&1 &
  mock_pid=$!
  mock_port="$(wait_for "$tmp/mock.log" 'port=[0-9]+' | cut -d= -f2)"
  mkdir -p "$tmp/home" "$tmp/state"
  env HOME="$tmp/home" \
    ZENTU_UPSTREAM_URL="http://127.0.0.1:$mock_port" \
    ZENTU_LISTEN_ADDR=127.0.0.1:0 \
    ZENTU_METRICS_ADDR=127.0.0.1:0 \
    ZENTU_CACHE_DB="$tmp/cache.db" \
    ZENTU_STATE_DIR="$tmp/state" \
    "$@" \
    "$build/zentu-proxy" >"$tmp/proxy.log" 2>&1 &
  proxy_pid=$!
  local addr
  addr="$(wait_for "$tmp/proxy.log" 'proxy listening addr=[^ ]+' | sed 's/.*addr=//; s/"//g')"
  proxy_port="${addr##*:}"
  addr="$(wait_for "$tmp/proxy.log" 'metrics_addr=[^ ]+' | sed 's/.*metrics_addr=//; s/"//g')"
  control_port="${addr##*:}"
}

# Fails when the proxy has died, with its last log lines.
check_proxy_alive() {
  if ! kill -0 "$proxy_pid" 2>/dev/null; then
    wait "$proxy_pid" 2>/dev/null || echo "proxy exited with status $?; last log lines:"
    proxy_pid=""
    tail -5 "$tmp/proxy.log"
    return 1
  fi
}

# The proxy's CPU time (user + system) in clock ticks.
proxy_cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$proxy_pid/stat"
}
