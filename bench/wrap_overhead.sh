#!/usr/bin/env bash
# The time mcp-wrap adds to a tools/call, through the real binary: the MCP
# SDK's client calls the everything server's echo tool straight, through
# the wrapper (auditing) with a live control API (a proxy started here), and
# through the wrapper with no control API listening; runs alternate, and the
# table gives the median and 99th percentile of each way and what the
# wrapper adds. The wrapper's policy allows the call, so the relay road is
# what is measured. Everything runs in a temporary directory and is stopped
# on exit.
#
#   bench/wrap_overhead.sh [zentu-proxy binary]   (default: build/zentu-proxy)
#   CALLS=2000 WARMUP=200 RUNS=3 change the amount of work.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "${1:-$here/build/zentu-proxy}")"
modules="$here/third_party/node/node_modules"
everything="$modules/@modelcontextprotocol/server-everything/dist/index.js"
[ -x "$binary" ] || { echo "missing $binary: build it first (make build)" >&2; exit 1; }
[ -f "$everything" ] || { echo "missing the MCP packages: run scripts/install-deps.sh" >&2; exit 1; }

source "$here/bench/lib.sh"
# The control API only: no model request goes upstream.
mock_port=1
start_proxy proxy "$binary" ZENTU_CONTROL_TOKEN=bench

mkdir -p "$tmp/wrap/state" "$tmp/wrap/home"
cat >"$tmp/wrap/state/zentu-policy.yaml" <<'YAML'
version: 1
defaults: {credential: allow, destructive: allow, exec: allow, network: allow, read_only: allow, unknown: allow, write: allow}
rules: []
YAML

python3 - "$tmp/plan.json" "$binary" "$modules" "$everything" "$tmp/wrap" "$proxy_control_port" \
  "${CALLS:-2000}" "${WARMUP:-200}" "${RUNS:-3}" <<'PY'
import json, os, sys
plan_file, binary, modules, everything, wrap, control, calls, warmup, runs = sys.argv[1:]
server = ["node", everything, "stdio"]
base = {"PATH": os.environ["PATH"], "HOME": wrap + "/home"}
def wrapped(name, session, control_addr):
    env = dict(base, ZENTU_STATE_DIR=wrap + "/state", ZENTU_METRICS_ADDR=control_addr,
               ZENTU_CONTROL_TOKEN="bench", ZENTU_MODE="audit")
    return {"name": name, "command": binary,
            "args": ["mcp-wrap", "--name", "everything", "--session", session, "--"] + server,
            "env": env}
plan = {
    "modules": modules, "calls": int(calls), "warmup": int(warmup), "runs": int(runs),
    "ways": [
        {"name": "direct", "command": server[0], "args": server[1:], "env": base},
        wrapped("wrapped, live control API", "bench-live", "127.0.0.1:" + control),
        wrapped("wrapped, no control API", "bench-down", "127.0.0.1:1"),
    ],
}
json.dump(plan, open(plan_file, "w"))
PY
node "$here/bench/wrap_overhead.mjs" "$tmp/plan.json"
