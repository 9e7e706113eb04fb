#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: a second run
# installs nothing and returns quickly.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev libboost-coroutine1.81-dev
  nlohmann-json3-dev
  liblmdb-dev
  libhiredis-dev redis-server
  libre2-dev libonig-dev
  libyaml-dev
  libzstd-dev
  libssl-dev ca-certificates
  libnghttp2-dev libidn2-dev
  libtree-sitter-dev
  wabt
  libeigen3-dev
  libfmt-dev
  python3 python3-numpy python3-yaml
  docker-compose
  clang-format
  chromium zlib1g-dev
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that bundles npm; only ask Debian
# for it when there is no npm at all.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Pinned npm packages: grammars are unpacked with `npm pack` (no install
# scripts run); the test peers go into third_party/node with a lock file.
third="$here/third_party"
mkdir -p "$third/grammars"

fetch_grammar() {
  local name="$1" version="$2"
  local dest="$third/grammars/$name"
  if [ -f "$dest/.version" ] && [ "$(cat "$dest/.version")" = "$version" ]; then
    return 0
  fi
  local tmp
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$name@$version" >/dev/null)
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tmp"/*.tgz -C "$dest" --strip-components=1
  echo "$version" > "$dest/.version"
  rm -rf "$tmp"
}

if command -v npm >/dev/null 2>&1; then
  fetch_grammar tree-sitter-python 0.23.6
  fetch_grammar tree-sitter-rust 0.23.3

  node_dir="$third/node"
  mkdir -p "$node_dir"
  NPM_PACKAGES=(
    "openai@6.49.0"
    "@anthropic-ai/sdk@1.22.0"
    "@modelcontextprotocol/sdk@1.32.2"
    "@modelcontextprotocol/server-everything@2026.8.31"
    "ajv@8.20.0"
    "ajv-formats@3.0.1"
    "@anthropic-ai/claude-code@2.1.351"
  )
  stamp="$node_dir/.installed"
  want="${NPM_PACKAGES[*]}"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$node_dir" && { [ -f package.json ] || echo '{"name":"zentu-test-peers","private":true}' > package.json; } \
      && npm install --silent --no-audit --no-fund --ignore-scripts "${NPM_PACKAGES[@]}")
    echo "$want" > "$stamp"
  fi
fi
