#!/usr/bin/env bash
# Runs every benchmark executable built into <build>/bench.
set -euo pipefail
build=${1:-build-bench}
shopt -s nullglob
ran=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
  ran=1
done
[ $ran -eq 1 ] || echo "no benchmarks built"
