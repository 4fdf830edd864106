#!/usr/bin/env bash
# Runs every benchmark executable built into <build>/bench, then the MCP
# round-trip bench (Node, the SDK from tests/e2e/node_modules), the MCP
# burst bench and the MCP control-messages bench (Python over raw pipes),
# and prints one table of the "@bench" lines they print: ours against the
# peer measured in the same run, as ratios. Each bench's full output stays
# in <build>/bench-logs/. Exits 1 when a bench failed (not for a goal that
# is not met, which its row shows).
#
#   bench/run.sh [build]          BENCH_MCP_CALLS sets the MCP request count,
#                                 BENCH_MCP_BURST_ROUNDS the bursts per size
#
# BENCH_ONLY=<name> runs one benchmark: an executable's name with or without
# its "bench_" (bench_dense, dense) or "mcp". The summary ends with the wall
# time each benchmark took.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
logs="$build/bench-logs"
only=${BENCH_ONLY:-}
only=${only#bench_}
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/times.tsv
# Plain text in the logs the summary is read from.
export BENCHMARK_COLOR=false
shopt -s nullglob
ran=0
failed=()
# timed NAME LOG COMMAND...: runs COMMAND with its output to LOG and the
# console, and notes its wall time under NAME.
timed() {
  local name=$1 log=$2
  shift 2
  local t0=$EPOCHREALTIME rc
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  awk -v name="$name" -v t0="$t0" -v t1="$EPOCHREALTIME" 'BEGIN { printf "%s\t%.1f\n", name, t1 - t0 }' \
    >>"$logs/times.tsv"
  ran=1
  return "$rc"
}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  name=$(basename "$b")
  [ -z "$only" ] || [ "$only" = "${name#bench_}" ] || continue
  echo "== $name"
  timed "$name" "$logs/$name.log" "$b" || failed+=("$name")
done

if [ -n "$only" ] && [ "$only" != mcp ]; then
  :
elif [ -x "$build/velmora-daemon" ] && command -v node >/dev/null && [ -d "$here/tests/e2e/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "== mcp round trip"
  timed mcp "$logs/mcp.log" node --no-warnings "$here/bench/mcp/round_trip.mjs" "$build/velmora-daemon" \
    "${BENCH_MCP_CALLS:-2000}" "$build/bench-tools/mcp_floor_server" || failed+=(mcp)
else
  echo "== mcp round trip skipped (needs $build/velmora-daemon, node and npm ci in tests/e2e)"
fi
if [ -n "$only" ] && [ "$only" != mcp ]; then
  :
elif [ -x "$build/velmora-daemon" ] && command -v node >/dev/null && command -v python3 >/dev/null; then
  echo "== mcp bursts"
  timed mcp-bursts "$logs/mcp-bursts.log" python3 "$here/bench/mcp/burst_ping.py" "$build/velmora-daemon" \
    "${BENCH_MCP_BURST_ROUNDS:-50}" || failed+=(mcp-bursts)
else
  echo "== mcp bursts skipped (needs $build/velmora-daemon, node for the stand-in worker, and python3)"
fi
if [ -n "$only" ] && [ "$only" != mcp ]; then
  :
elif [ -x "$build/velmora-daemon" ] && command -v node >/dev/null && command -v python3 >/dev/null; then
  echo "== mcp control messages behind data"
  timed mcp-control "$logs/mcp-control.log" python3 "$here/bench/mcp/control_behind.py" "$build/velmora-daemon" \
    "--floor=$build/bench-tools/mcp_floor_server" \
    || failed+=(mcp-control)
else
  echo "== mcp control messages behind data skipped (needs $build/velmora-daemon, node for the stand-in worker, and python3)"
fi
if [ $ran -eq 0 ]; then
  if [ -n "$only" ]; then echo "no benchmark named ${BENCH_ONLY} was built"; exit 1; fi
  echo "no benchmarks built"
fi

python3 - "$logs" <<'PY'
import glob, json, os, sys
rows = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.log"))):
    for line in open(path, errors="replace"):
        if line.startswith("@bench "):
            try:
                rows.append(json.loads(line[7:]))
            except ValueError:
                pass
if not rows:
    print("\nno @bench lines were printed")
    sys.exit(0)
w = max(len(r["metric"]) for r in rows)
pw = max([14] + [len(r["peer_name"]) for r in rows])
print("\n== summary: ours against the peer measured in this run")
print(f"{'metric':<{w}} {'ours':>12} {'peer':>12}  {'peer is':<{pw}} {'ours/peer':>9}  verdict")
for r in rows:
    ours, peer = r["ours"], r["peer"]
    if peer is None or not peer:
        ratio, verdict = "-", "(no peer)" if peer is None else "-"
    else:
        q = ours / peer
        ahead = q >= 1 if r["better"] == "higher" else q <= 1
        ratio = f"{q:.2f}"
        if q == 0:
            # Nothing where less is better (no file left, say): no factor to give.
            verdict = f"{'behind' if r['better'] == 'higher' else 'ahead'} (ours is 0; {r['better']} is better)"
        else:
            gain = q if r["better"] == "higher" else 1 / q
            verdict = f"{'ahead' if ahead else 'behind'} {gain if ahead else 1 / gain:.2f}x ({r['better']} is better)"
        # A row with a goal states it: ours/peer at most (lower) or at least
        # (higher) the goal ratio.
        if "goal" in r:
            g = r["goal"]
            met = q <= g if r["better"] == "lower" else q >= g
            verdict += f"; goal ours/peer {'<=' if r['better'] == 'lower' else '>='} {g:g}: {'met' if met else 'behind'}"
    fmt = lambda v: "-" if v is None else f"{v:.4g}"
    print(f"{r['metric']:<{w}} {fmt(ours):>12} {fmt(peer):>12}  {r['peer_name']:<{pw}} {ratio:>9}  {verdict}")
PY
if [ -s "$logs/times.tsv" ]; then
  echo
  echo "== wall time per benchmark"
  awk -F '\t' '{ printf "%-24s %8.1f s\n", $1, $2; total += $2 } END { printf "%-24s %8.1f s (%.1f min)\n", "total", total, total / 60 }' \
    "$logs/times.tsv"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}"
  exit 1
fi
