#!/usr/bin/env bash
# Runs every benchmark executable built into <build>/bench, then the MCP
# round-trip bench (Node, the SDK from tests/e2e/node_modules), and prints
# one table of the "@bench" lines they print: ours against the peer measured
# in the same run, as ratios. Each bench's full output stays in
# <build>/bench-logs/.
#
#   bench/run.sh [build]          BENCH_MCP_CALLS sets the MCP request count
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
logs="$build/bench-logs"
mkdir -p "$logs"
rm -f "$logs"/*.log
# Plain text in the logs the summary is read from.
export BENCHMARK_COLOR=false
shopt -s nullglob
ran=0
failed=()
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  if ! "$b" 2>&1 | tee "$logs/$name.log"; then failed+=("$name"); fi
  ran=1
done
[ $ran -eq 1 ] || echo "no benchmarks built"

if [ -x "$build/velmora-daemon" ] && command -v node >/dev/null && [ -d "$here/tests/e2e/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "== mcp round trip"
  node --no-warnings "$here/bench/mcp/round_trip.mjs" "$build/velmora-daemon" "${BENCH_MCP_CALLS:-2000}" \
    "$build/bench-tools/mcp_floor_server" 2>&1 | tee "$logs/mcp.log" \
    || failed+=(mcp)
else
  echo "== mcp round trip skipped (needs $build/velmora-daemon, node and npm ci in tests/e2e)"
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
    if peer is None or not peer or not ours:
        ratio, verdict = "-", "(no peer)" if peer is None else "-"
    else:
        q = ours / peer
        ahead = q >= 1 if r["better"] == "higher" else q <= 1
        gain = q if r["better"] == "higher" else 1 / q
        ratio = f"{q:.2f}"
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
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}"
  exit 1
fi
