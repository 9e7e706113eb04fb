#!/usr/bin/env bash
# Checks that the tracked C++ files are laid out as .clang-format says.
# Prints each file that differs and fails if any does. With arguments, only
# those files are checked. To fix a file: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "format-check: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
fi
[ "${#files[@]}" -gt 0 ] || exit 0
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "format-check: no such file: $f" >&2; exit 2; }
done

# A style file clang-format cannot read would make every file "differ".
if ! err=$(clang-format --style=file --dump-config 2>&1 >/dev/null) || [ -n "$err" ]; then
  echo "format-check: clang-format cannot read the style: $err" >&2
  exit 2
fi

# --dry-run --Werror reports each difference as "FILE:LINE:COL: error".
# One clang-format per batch of files, several batches at once, each batch
# writing to a file of its own so that their reports do not interleave.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n 32 -P "$(nproc)" sh -c \
    'clang-format --style=file --dry-run --Werror "$@" 2>"$(mktemp -p "$0")" || true' "$reports"
differing=$(cat "$reports"/* | { grep -o '^[^:]*:[0-9]*:[0-9]*: error' || true; } | cut -d: -f1 | sort -u)
if [ -n "$differing" ]; then
  echo "$differing"
  echo "format-check: $(echo "$differing" | wc -l) of ${#files[@]} files differ from .clang-format (clang-format -i FILE)" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files laid out as .clang-format says"
