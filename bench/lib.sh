# Shared by the bench scripts that drive the real binary: a temporary
# directory, the mock upstream and the proxy on loopback ports the system
# picks, all stopped and removed on exit. Source it, then call start_stack.
#
# After start_stack: $tmp, $mock_pid, $mock_port, $proxy_pid, $proxy_port and
# $control_port are set. Set mock_wrap=(...) and proxy_wrap=(...) after
# sourcing to start the processes under a command prefix (such as taskset).

tmp="$(mktemp -d)"
mock_pid=""
proxy_pid=""
started_pids=()
mock_wrap=()
proxy_wrap=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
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

# start_proxy NAME BINARY [VAR=VALUE ...]: a proxy in front of the mock with
# default settings plus the given environment, its state under $tmp/NAME and
# its log in $tmp/NAME.log. Sets ${NAME}_pid, ${NAME}_port and
# ${NAME}_control_port.
start_proxy() {
  local name="$1" binary="$2"
  shift 2
  mkdir -p "$tmp/$name/home" "$tmp/$name/state"
  env HOME="$tmp/$name/home" \
    ZENTU_UPSTREAM_URL="http://127.0.0.1:$mock_port" \
    ZENTU_LISTEN_ADDR=127.0.0.1:0 \
    ZENTU_METRICS_ADDR=127.0.0.1:0 \
    ZENTU_CACHE_DB="$tmp/$name/cache.db" \
    ZENTU_STATE_DIR="$tmp/$name/state" \
    "$@" \
    "${proxy_wrap[@]}" "$binary" >"$tmp/$name.log" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  printf -v "${name}_pid" '%s' "$pid"
  local addr
  addr="$(wait_for "$tmp/$name.log" 'proxy listening addr=[^ ]+' | sed 's/.*addr=//; s/"//g')"
  printf -v "${name}_port" '%s' "${addr##*:}"
  addr="$(wait_for "$tmp/$name.log" 'metrics_addr=[^ ]+' | sed 's/.*metrics_addr=//; s/"//g')"
  printf -v "${name}_control_port" '%s' "${addr##*:}"
}

# start_stack BUILD_DIR [VAR=VALUE ...]: the mock upstream, then the proxy
# with default settings plus the given environment.
start_stack() {
  local build="$1"
  shift
  "${mock_wrap[@]}" "$build/bench/mock_upstream" 2 >"$tmp/mock.log" 2>&1 &
  mock_pid=$!
  started_pids+=("$mock_pid")
  mock_port="$(wait_for "$tmp/mock.log" 'port=[0-9]+' | cut -d= -f2)"
  start_proxy proxy "$build/zentu-proxy" "$@"
  control_port="$proxy_control_port"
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
