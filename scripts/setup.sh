#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: apt-get runs only
# when a package is missing, npm ci only when the lock file changed.
#
#   setup.sh [--bench] [--daemon] [--no-install]
#
# --bench adds the benchmark peers; --daemon leaves out the end-to-end test
# packages (npm), which only the tests use; --no-install installs nothing and
# fails, naming them, when Debian packages are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

bench=0 daemon=0 install=1
for arg in "$@"; do
  case $arg in
    --bench) bench=1 ;;
    --daemon) daemon=1 ;;
    --no-install) install=0 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

lists=("$here/scripts/packages.txt")
[ $bench = 1 ] && lists+=("$here/scripts/bench-packages.txt")
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//; s/^\s*//; s/\s*$//; /^$/d')
# One dpkg-query for the whole list (it names the installed ones "ii"); a
# package it does not know is missing too.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "${status%% *}" = ii ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (it ships its own npm); only
# install Debian's when there is no node at all.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ $install = 0 ]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ $daemon = 1 ] && exit 0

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
if [ $bench = 1 ]; then
  for dir in "$here/bench/dense/peer" "$here/bench/bge/peer"; do
    [ -f "$dir/package-lock.json" ] || continue
    stamp="$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  done
fi
