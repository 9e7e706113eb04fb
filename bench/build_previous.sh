#!/usr/bin/env bash
# Builds the proxy binary of an earlier commit, for the side-by-side columns
# of bench/proxy_overhead.sh: the tree of the git ref is exported (no
# checkout, no worktree) into BENCH_DIR/previous/src and built as Release in
# BENCH_DIR/previous/build. A tree already built is not built again.
#
#   bench/build_previous.sh BENCH_DIR REF
# Prints the binary's path.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_dir="$1"
ref="$2"
tree="$(git -C "$here" rev-parse --verify --quiet "$ref^{tree}")" || {
  echo "build_previous: unknown git ref '$ref'" >&2
  exit 1
}
out="$bench_dir/previous"
bin="$out/build/zentu-proxy"
if [ -x "$bin" ] && [ "$(cat "$out/tree" 2>/dev/null)" = "$tree" ]; then
  echo "$bin"
  exit 0
fi
rm -rf "$out/src" "$out/tree"
mkdir -p "$out/src"
git -C "$here" archive "$tree" | tar -x -C "$out/src"
# The unpacked dependencies (grammars and the like) are not in git: the
# earlier tree builds against this tree's.
[ -d "$here/third_party" ] && ln -s "$here/third_party" "$out/src/third_party"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTU_BUILD_TESTS=OFF \
  -DZENTU_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$out/build" -j "${JOBS:-$(nproc)}" --target zentu-proxy >&2
echo "$tree" >"$out/tree"
echo "$bin"
