#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: apt-get runs only
# when a package is missing, npm ci only when the lock file changed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

lists=("$here/scripts/packages.txt")
[ "${1:-}" = "--bench" ] && lists+=("$here/scripts/bench-packages.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian (it ships its own npm); only
# install Debian's when there is no node at all.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/tests/e2e/package-lock.json" ]; then
  stamp="$here/tests/e2e/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/tests/e2e/package-lock.json" "$stamp"; then
    (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/tests/e2e/package-lock.json" "$stamp"
  fi
fi

# The benchmark peers from npm, only for `make bench`: installed from their
# lock files with install scripts off (the packages ship their prebuilt
# binaries: USearch's SIMD kernels, ONNX Runtime's CPU library).
if [ "${1:-}" = "--bench" ]; then
  for dir in "$here/bench/dense/peer" "$here/bench/bge/peer"; do
    [ -f "$dir/package-lock.json" ] || continue
    stamp="$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  done
fi
