#!/usr/bin/env bash
# What a Claude Code tool call waits for: `zentu-proxy hook claude-code` run
# as the installed hook runs it, one process per event, against a live proxy
# and with no proxy listening, beside `zentu-proxy --version` and /bin/true
# (the cost of starting any process here). The cases alternate run by run;
# each line gives the median and the 90th percentile of RUNS runs, in
# milliseconds of wall time.
#
#   bench/hook.sh [build dir]   (default: build-bench)
#   RUNS=50 changes the number of runs per case.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
build="$(cd "$build" && pwd)"
runs="${RUNS:-50}"
bin="$build/zentu-proxy"
for f in zentu-proxy bench/mock_upstream; do
  [ -x "$build/$f" ] || { echo "missing $build/$f: build it first" >&2; exit 1; }
done

source "$here/bench/lib.sh"
start_stack "$build"

# A port nobody listens on: the hook's calls are refused at once.
closed_port="$(free_port)"

mkdir -p "$tmp/work" "$tmp/hook-home"
# A read the developer preset allows (kill switch, labels, policy, report)
# and a shell command it asks about (the approval question as well).
printf '%s' '{"hook_event_name":"PreToolUse","session_id":"bench","tool_name":"Read","tool_input":{"file_path":"src/main.py"}}' \
  >"$tmp/allow.json"
printf '%s' '{"hook_event_name":"PreToolUse","session_id":"bench","tool_name":"Bash","tool_input":{"command":"curl https://example.com"}}' \
  >"$tmp/ask.json"
allow_event="$tmp/allow.json"
ask_event="$tmp/ask.json"
# The hooks run in a workspace without a policy file, as the installed hook
# runs: one process, its event on standard input, nothing else started.
cd "$tmp/work"

elapsed_ms() { echo "$1 $2" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }'; }

# run_case NAME CONTROL_ADDR EVENT_FILE: one hook run, its wall time appended
# to $tmp/NAME.times in milliseconds.
run_case() {
  local name="$1" addr="$2" event="$3" t0 t1
  t0=$EPOCHREALTIME
  HOME="$tmp/hook-home" ZENTU_STATE_DIR="$tmp/proxy/state" ZENTU_METRICS_ADDR="$addr" \
    "$bin" hook claude-code <"$event" >"$tmp/answer.json"
  t1=$EPOCHREALTIME
  grep -q permissionDecision "$tmp/answer.json" || {
    echo "unexpected hook answer: $(cat "$tmp/answer.json")" >&2
    exit 1
  }
  elapsed_ms "$t0" "$t1" >>"$tmp/$name.times"
}

time_cmd() {
  local name="$1" t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" >/dev/null
  t1=$EPOCHREALTIME
  elapsed_ms "$t0" "$t1" >>"$tmp/$name.times"
}

# One untimed round first: page cache and the proxy's first-call work.
run_case warm "127.0.0.1:$control_port" "$allow_event"
run_case warm "127.0.0.1:$control_port" "$ask_event"

for _ in $(seq 1 "$runs"); do
  time_cmd true /bin/true
  time_cmd version "$bin" --version
  run_case live_allow "127.0.0.1:$control_port" "$allow_event"
  run_case live_ask "127.0.0.1:$control_port" "$ask_event"
  run_case down_allow "127.0.0.1:$closed_port" "$allow_event"
  run_case down_ask "127.0.0.1:$closed_port" "$ask_event"
done
check_proxy_alive

stats() {
  sort -n "$tmp/$1.times" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    p = v[int(NR * 0.9 + 0.999)]
    printf "%8.2f %8.2f", m, p }'
}

echo "hook claude-code, one event per process: $runs runs per case, alternated (ms)"
printf '%-44s %8s %8s\n' case median p90
printf '%-44s %s\n' "/bin/true" "$(stats true)"
printf '%-44s %s\n' "zentu-proxy --version" "$(stats version)"
printf '%-44s %s\n' "PreToolUse allowed, live proxy" "$(stats live_allow)"
printf '%-44s %s\n' "PreToolUse ask (approval asked), live proxy" "$(stats live_ask)"
printf '%-44s %s\n' "PreToolUse allowed, no proxy" "$(stats down_allow)"
printf '%-44s %s\n' "PreToolUse ask, no proxy" "$(stats down_ask)"
