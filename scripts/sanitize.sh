#!/usr/bin/env bash
# Builds the tree under a sanitizer and runs the unit suites, the end-to-end
# suite and a short stress run against it.
#
#   sanitize.sh address|thread <build-dir> <jobs> <stress-rounds>
#
# Every sanitizer report, from test processes and from daemons the suites
# start, goes to a file under <build-dir>/sanitizer-logs; the run fails if any
# report was written, even when the process that wrote it exited 0.
set -euo pipefail
kind=$1 build=$2 jobs=$3 rounds=$4
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DVELMORA_SANITIZE="$kind" >/dev/null
cmake --build "$build" -j "$jobs"

build=$(cd "$build" && pwd)
logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
supp=$here/tests/sanitizers
# One log prefix: under ASan the UBSan options are read too and would move its reports.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$logs/report"
if command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer) TSAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
if [ "$kind" = address ]; then
  export ASAN_OPTIONS="print_suppressions=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$logs/report"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
else
  export TSAN_OPTIONS="print_suppressions=0:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$logs/report"
fi

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 1200) || status=1
if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && VELMORA_DAEMON_BIN=$build/velmora-daemon node --test --test-concurrency=1) || status=1
fi
python3 tests/stress/kill_restart.py --daemon "$build/velmora-daemon" --rounds "$rounds" || status=1

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports in $logs:" >&2
  for f in "$logs"/*; do
    echo "== $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
exit $status
