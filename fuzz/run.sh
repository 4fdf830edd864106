#!/usr/bin/env bash
# Runs every fuzz target built into <build>/fuzz for <seconds> each, starting
# from its seed corpus in fuzz/corpus/<name>; new inputs the fuzzer keeps go
# to <build>/fuzz-work/<name>, so the seeds in the repo stay small. With
# --replay, the saved inputs in fuzz/crashes/<name>-* run first. A crash, a
# leak, a timeout or an allocation past the limit fails the run; its input is
# left in <build>/fuzz-artifacts.
#
#   fuzz/run.sh <build> <seconds> [--replay]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:?seconds per target}
replay=${3:-}
work="$build/fuzz-work"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"

# addr2line (binutils) names source lines when llvm-symbolizer is not installed.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || command -v addr2line || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A small hostile file must not make a reader allocate much. Inputs reach
# 1 MiB so deep nesting (a thousand times the limit) is within reach.
limits=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=30 -max_len=1048576)

shopt -s nullglob
failed=()
ran=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=${exe##*/fuzz_}
  ran=$((ran + 1))
  log="$work/$name.log"
  mkdir -p "$work/$name"
  if [ "$replay" = "--replay" ]; then
    saved=("$here"/crashes/"$name"-*)
    if [ ${#saved[@]} -gt 0 ] && ! "$exe" "${limits[@]}" "${saved[@]}" >"$log.replay" 2>&1; then
      echo "fuzz $name: a saved crash input still fails (see $log.replay)"
      failed+=("$name")
      continue
    fi
  fi
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  if "$exe" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work/$name" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1)"
  else
    echo "fuzz $name: FAILED"
    grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written' "$log" | head -8
    failed+=("$name")
  fi
done
[ $ran -gt 0 ] || { echo "no fuzz targets built in $build/fuzz"; exit 1; }
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (logs in $work)"
  exit 1
fi
