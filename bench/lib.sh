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

# A loopback port that nothing listens on now.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# waits up to 10 s for something to listen on a loopback port.
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# start_haproxy THREADS: HAProxy as a plain reverse proxy in front of the
# mock, keep-alive on both sides, under proxy_wrap. Sets haproxy_port and
# haproxy_pid; returns 1 when haproxy is not installed.
start_haproxy() {
  command -v haproxy >/dev/null || return 1
  haproxy_port="$(free_port)"
  cat >"$tmp/haproxy.cfg" <<CFG
global
  nbthread $1
  maxconn 4000
defaults
  mode http
  option http-keep-alive
  http-reuse always
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend bench
  bind 127.0.0.1:$haproxy_port
  default_backend mock
backend mock
  server mock 127.0.0.1:$mock_port
CFG
  "${proxy_wrap[@]}" haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 &
  haproxy_pid=$!
  started_pids+=("$haproxy_pid")
  wait_port "$haproxy_port"
}

# start_nginx WORKERS: nginx likewise, its upstream connections kept alive.
# Sets nginx_port, nginx_pid (the master) and nginx_workers (comma-separated);
# returns 1 when nginx is not installed.
start_nginx() {
  command -v nginx >/dev/null || return 1
  nginx_port="$(free_port)"
  mkdir -p "$tmp/nginx"
  chmod 777 "$tmp/nginx"
  cat >"$tmp/nginx.conf" <<CFG
worker_processes $1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  client_body_buffer_size 1m;
  client_max_body_size 16m;
  keepalive_requests 1000000;
  upstream mock {
    server 127.0.0.1:$mock_port;
    keepalive 128;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CFG
  "${proxy_wrap[@]}" nginx -e "$tmp/nginx/error.log" -c "$tmp/nginx.conf" -p "$tmp/nginx" -g 'daemon off;' >"$tmp/nginx.log" 2>&1 &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  wait_port "$nginx_port" || return 1
  sleep 0.2
  nginx_workers="$(pgrep -P "$nginx_pid" | paste -sd, -)"
}
