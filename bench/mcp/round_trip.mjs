// MCP round trips through the official TypeScript SDK client over stdio:
// velmora-daemon --mcp against a TypeScript SDK stdio server with one
// trivial tool (peer_server.cjs), both driven by the same client code.
// Three requests each: `ping`, `tools/list` and tools/call (ours:
// velmora_library_list with limit 0 on an empty library; the peer: a tool
// that lists the same library with the same system calls, and, as context,
// its tool that does nothing). Per request: the round trip one at a time (p50,
// p99), the server's CPU time per call (from /proc/<pid>/stat, over many
// calls one at a time, and again with 500 in flight) and the throughput
// with 500 in flight. Prints a
// table and one "@bench" JSON line per figure. Goals: CPU per call one at
// a time at most half the peer's (tools/call: 0.6 of it, and its round trip
// p50 at most 0.9 of the peer's); tools/call with 500 in flight at most the
// peer's CPU per call and at least 1.2x its calls/s. tools/list is compared like for
// like with the peer answering the daemon's own list; the rows against the
// peer's own one-tool list are context. A minimal line server
// (bench/mcp/floor_server.cpp) is the floor of any stdio server; its rows
// are context too.
//
//   node round_trip.mjs <velmora-daemon> [calls [floor-server]]
// The SDK comes from tests/e2e/node_modules (npm ci there, which setup.sh runs).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync, chmodSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(here, '../../tests/e2e/node_modules');
const require = createRequire(path.join(modules, 'x.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const daemon = process.argv[2];
const calls = Number(process.argv[3] || 2000);
const floorServer = process.argv[4];
if (!daemon) {
  console.error('usage: node round_trip.mjs <velmora-daemon> [calls]');
  process.exit(2);
}

// The daemon warms its ML worker at start; this one answers at once.
const fakeUv = `#!/usr/bin/env node
const rl = require('node:readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const req = JSON.parse(line);
  const result = req.method === 'warm' ? { warmed_ms: 1 }
    : { embeddings: (req.params.texts || []).map(() => Array.from({ length: 384 }, (_, i) => ((i * 7) % 13) / 13 + 0.05)), model: 'fake', dim: 384 };
  process.stdout.write(JSON.stringify({ id: req.id, result }) + '\\n');
});
`;

const root = mkdtempSync(path.join(tmpdir(), 'velmora-bench-mcp-'));
const bin = path.join(root, 'bin');
mkdirSync(bin);
writeFileSync(path.join(bin, 'uv'), fakeUv);
chmodSync(path.join(bin, 'uv'), 0o755);

function baseEnv() {
  const e = { ...process.env, NO_COLOR: '1' };
  for (const k of ['VELMORA_API_KEY', 'VELMORA_LIBRARY', 'VELMORA_CONFIG']) delete e[k];
  return e;
}

const IN_FLIGHT = 500;
const CPU_CALLS = Number(process.env.BENCH_MCP_CPU_CALLS || 20000);
// Goals as ours/peer, per request.
const CPU_GOAL = { ping: 0.5, list: 0.5, call: 0.6 };
const P50_GOAL = { call: 0.9 };
const IN_FLIGHT_CPU_GOAL = { call: 1 };
const IN_FLIGHT_RATE_GOAL = { call: 1.2 };
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

async function connect(command, args, env) {
  const client = new Client({ name: 'velmora-bench', version: '0.0.0' });
  const transport = new StdioClientTransport({ command, args, env, stderr: 'ignore' });
  await client.connect(transport);
  return { client, pid: transport.pid };
}

// User and system CPU of the whole process (every thread), in microseconds.
function cpuMicros(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1e6) / ticksPerSecond;
}

function stats(micros) {
  const s = [...micros].sort((a, b) => a - b);
  const pct = (p) => s[Math.min(s.length - 1, Math.floor(p * (s.length - 1)))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return { p50: pct(0.5), p99: pct(0.99), mean };
}

async function sequential(fn) {
  for (let i = 0; i < Math.min(200, calls); i++) await fn();
  const micros = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    micros.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  return stats(micros);
}

// The server's CPU per call over CPU_CALLS calls one at a time (the clock
// ticks of /proc are coarse, hence the many calls).
async function cpuPerCall(pid, fn) {
  const cpu0 = cpuMicros(pid);
  for (let i = 0; i < CPU_CALLS; i++) await fn();
  return { cpu: (cpuMicros(pid) - cpu0) / CPU_CALLS };
}

// CPU_CALLS calls kept IN_FLIGHT at a time: calls/s, and the server's CPU
// per call when calls come in batches.
async function concurrent(pid, fn) {
  let started = 0;
  const worker = async () => {
    while (started < CPU_CALLS) {
      started++;
      await fn();
    }
  };
  const cpu0 = cpuMicros(pid);
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  return { rate: CPU_CALLS / seconds, batchedCpu: (cpuMicros(pid) - cpu0) / CPU_CALLS };
}

// `keep(client)` runs before the connection closes (the daemon's list is
// saved that way for the peer that serves it).
async function run({ client, pid }, tool, args, only = ['ping', 'list', 'call'], keep = async () => {}) {
  const requests = {
    ping: () => client.ping(),
    list: () => client.listTools(),
    call: async () => {
      const r = await client.callTool({ name: tool, arguments: args });
      if (r.isError) throw new Error(`${tool} failed: ${JSON.stringify(r.content)}`);
    },
  };
  const out = {};
  for (const key of only) {
    const fn = requests[key];
    out[key] = { ...(await sequential(fn)), ...(await cpuPerCall(pid, fn)), ...(await concurrent(pid, fn)) };
  }
  await keep(client);
  await client.close();
  return out;
}

try {
  const emptyLibrary = path.join(root, 'library');
  mkdirSync(emptyLibrary);
  const oursEnv = {
    ...baseEnv(),
    VELMORA_ROOT: root,
    VELMORA_LIBRARY: emptyLibrary,
    VELMORA_ML_WORKER_CRATE: root,
    PATH: `${bin}:${process.env.PATH}`,
    VELMORA_AUTO_UPDATE: 'off',
  };
  const oursList = path.join(root, 'tools-list.json');
  const ours = await run(await connect(daemon, ['--mcp'], oursEnv), 'velmora_library_list', { limit: 0 }, undefined,
    async (client) => writeFileSync(oursList, JSON.stringify(await client.listTools())));
  const peerEnv = { ...baseEnv(), NODE_PATH: modules };
  const peerServer = path.join(here, 'peer_server.cjs');
  const peer = await run(await connect(process.execPath, [peerServer], peerEnv), 'trivial', {});
  // The call like for like: the peer's tool does what ours does with limit 0
  // on an empty library (the daemon made its folders at its first call).
  const peerListing = await run(await connect(process.execPath, [peerServer], { ...peerEnv, BENCH_PEER_LIBRARY: emptyLibrary }),
    'library_list', { limit: 0 }, ['call']);
  // The same list from the peer, so the round trip compares like with like.
  const peerOurList = await run(await connect(process.execPath, [peerServer], { ...peerEnv, BENCH_PEER_TOOLS: oursList }),
    'trivial', {}, ['list']);
  const floor = floorServer ? await run(await connect(floorServer, [], baseEnv()), 'trivial', {}) : null;

  console.log(`MCP requests through the TypeScript SDK client over stdio: ${calls} one at a time for the round trip,`);
  console.log(`${CPU_CALLS} one at a time for the server's CPU per call, ${CPU_CALLS} with ${IN_FLIGHT} in flight for the throughput`);
  console.log('(and the CPU per call then, "batched")');
  const cols = ['ours p50 µs', 'peer p50 µs', 'ours p99 µs', 'peer p99 µs', 'ours CPU µs', 'peer CPU µs', 'CPU ratio', 'ours batched', 'peer batched', 'ours calls/s', 'peer calls/s'];
  console.log('request'.padEnd(12) + cols.map((c) => c.padStart(13)).join(''));
  const lines = [];
  const rows = [
    ['ping', 'ping'],
    ['tools/list', 'list'],
    ['tools/call', 'call'],
  ];
  // The five figures of one request against one peer. A context row (the
  // peer lists its own one tool: a few hundred bytes against our 24 KB of
  // schemas) carries no goal and says so in its name.
  const figures = (label, key, o, p, peerName, context = '') => {
    const tail = context ? `, ${context}` : '';
    for (const stat of ['p50', 'p99']) {
      const trip = { bench: 'mcp', metric: `MCP ${label} round trip ${stat}${tail} (µs)`, ours: o[stat], peer: p[stat], peer_name: peerName, better: 'lower' };
      if (!context && stat === 'p50' && P50_GOAL[key]) trip.goal = P50_GOAL[key];
      lines.push(trip);
    }
    const cpu = { bench: 'mcp', metric: `MCP ${label} server CPU per call${tail} (µs)`, ours: o.cpu, peer: p.cpu, peer_name: peerName, better: 'lower' };
    if (!context) cpu.goal = CPU_GOAL[key];
    lines.push(cpu);
    const batched = { bench: 'mcp', metric: `MCP ${label} server CPU per call, ${IN_FLIGHT} in flight${tail} (µs)`, ours: o.batchedCpu, peer: p.batchedCpu, peer_name: peerName, better: 'lower' };
    if (!context && IN_FLIGHT_CPU_GOAL[key]) batched.goal = IN_FLIGHT_CPU_GOAL[key];
    lines.push(batched);
    const rate = { bench: 'mcp', metric: `MCP ${label} calls/s, ${IN_FLIGHT} in flight${tail}`, ours: o.rate, peer: p.rate, peer_name: peerName, better: 'higher' };
    if (!context && IN_FLIGHT_RATE_GOAL[key]) rate.goal = IN_FLIGHT_RATE_GOAL[key];
    lines.push(rate);
  };
  const ownList = "context: the peer's own 1-tool list";
  const toolCount = JSON.parse(readFileSync(oursList, 'utf8')).tools.length;
  for (const [label, key] of rows) {
    const o = ours[key], p = peer[key];
    const cells = [o.p50, p.p50, o.p99, p.p99, o.cpu, p.cpu, o.cpu / p.cpu, o.batchedCpu, p.batchedCpu, o.rate, p.rate];
    console.log(label.padEnd(12) + cells.map((v, i) => v.toFixed(i === 6 ? 3 : 1).padStart(13)).join(''));
    if (key === 'ping') {
      figures(label, key, o, p, 'TS SDK server');
      continue;
    }
    if (key === 'call') {
      // Like for like first: the peer's tool lists the same empty library.
      figures(label, key, o, peerListing.call, 'TS SDK server listing the same library');
      figures(label, key, o, p, 'TS SDK server, a tool that does nothing', "context: the peer's tool does nothing");
      continue;
    }
    // Like for like first: the peer serving the daemon's own list.
    figures(label, key, o, peerOurList.list, `TS SDK server, our ${toolCount}-tool list`);
    figures(label, key, o, p, 'TS SDK server, its 1-tool list', ownList);
  }
  {
    const o = ours.call, p = peerListing.call;
    console.log('tools/call against the peer listing the same empty library (the tools/call row above is its tool that does nothing): ' +
      `p50 ${o.p50.toFixed(1)} vs ${p.p50.toFixed(1)} µs, p99 ${o.p99.toFixed(1)} vs ${p.p99.toFixed(1)} µs, ` +
      `CPU ${o.cpu.toFixed(1)} vs ${p.cpu.toFixed(1)} µs, ${IN_FLIGHT} in flight ${o.batchedCpu.toFixed(1)} vs ${p.batchedCpu.toFixed(1)} µs, ` +
      `${o.rate.toFixed(0)} vs ${p.rate.toFixed(0)} calls/s`);
  }
  {
    const o = ours.list, p = peerOurList.list;
    console.log(`tools/list with the daemon's own ${toolCount} tools from both (the tools/list row above is the peer's own 1-tool list): ` +
      `p50 ${o.p50.toFixed(1)} vs ${p.p50.toFixed(1)} µs, p99 ${o.p99.toFixed(1)} vs ${p.p99.toFixed(1)} µs, ` +
      `CPU ${o.cpu.toFixed(1)} vs ${p.cpu.toFixed(1)} µs, ${IN_FLIGHT} in flight ${o.batchedCpu.toFixed(1)} vs ${p.batchedCpu.toFixed(1)} µs, ` +
      `${o.rate.toFixed(0)} vs ${p.rate.toFixed(0)} calls/s`);
  }
  if (floor) {
    // What any stdio server pays per request one at a time (read, write and
    // the wake-ups on both sides), as context: a server that parses JSON and
    // hands calls to other threads pays more. The floor answers tools/list
    // with one tool.
    console.log('a minimal line server (no JSON parsing, fixed answers), the floor of the request path:');
    for (const [label, key] of rows) {
      const o = ours[key], f = floor[key], p = peer[key];
      const context = key === 'list' ? ", context: the floor's 1-tool list" : ', context';
      console.log(`  ${label.padEnd(11)} CPU per call ${f.cpu.toFixed(1)} µs (${(f.cpu / p.cpu).toFixed(3)} of the peer's; ours ${(o.cpu / f.cpu).toFixed(2)}x the floor), ` +
        `${IN_FLIGHT} in flight ${f.batchedCpu.toFixed(1)} µs (ours ${(o.batchedCpu / f.batchedCpu).toFixed(2)}x), ` +
        `${f.rate.toFixed(0)} calls/s (ours ${(o.rate / f.rate).toFixed(2)}x), round trip p50 ${f.p50.toFixed(1)} µs`);
      lines.push({ bench: 'mcp', metric: `MCP ${label} server CPU per call against the floor${context} (µs)`, ours: o.cpu, peer: f.cpu, peer_name: 'minimal line server', better: 'lower' });
      lines.push({ bench: 'mcp', metric: `MCP ${label} server CPU per call, ${IN_FLIGHT} in flight, against the floor${context} (µs)`, ours: o.batchedCpu, peer: f.batchedCpu, peer_name: 'minimal line server', better: 'lower' });
      lines.push({ bench: 'mcp', metric: `MCP ${label} calls/s, ${IN_FLIGHT} in flight, against the floor${context}`, ours: o.rate, peer: f.rate, peer_name: 'minimal line server', better: 'higher' });
      lines.push({ bench: 'mcp', metric: `MCP ${label} server CPU per call, the floor against the peer${context} (µs)`, ours: f.cpu, peer: p.cpu, peer_name: 'TS SDK server', better: 'lower' });
    }
  }
  console.log('');
  for (const l of lines) console.log('@bench ' + JSON.stringify(l));
} finally {
  rmSync(root, { recursive: true, force: true });
}
