// MCP round trips through the official TypeScript SDK client over stdio:
// velmora-daemon --mcp against a TypeScript SDK stdio server with one
// trivial tool (peer_server.cjs), both driven by the same client code, one
// request at a time. Measures `ping` (transport and JSON-RPC alone) and
// tools/call (ours: velmora_get_provenance of one claim authored first, a
// small store read; the peer: its one tool). Prints a table and one
// "@bench" JSON line per metric.
//
//   node round_trip.mjs <velmora-daemon> [calls]
// The SDK comes from tests/e2e/node_modules (npm ci there, which setup.sh runs).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(here, '../../tests/e2e/node_modules');
const require = createRequire(path.join(modules, 'x.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const daemon = process.argv[2];
const calls = Number(process.argv[3] || 2000);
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

async function connect(command, args, env) {
  const client = new Client({ name: 'velmora-bench', version: '0.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'ignore' }));
  return client;
}

function stats(micros) {
  const s = [...micros].sort((a, b) => a - b);
  const pct = (p) => s[Math.min(s.length - 1, Math.floor(p * (s.length - 1)))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return { p50: pct(0.5), p99: pct(0.99), mean, rate: 1e6 / mean };
}

async function measure(fn) {
  for (let i = 0; i < Math.min(200, calls); i++) await fn();
  const micros = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    micros.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  return stats(micros);
}

async function run(client, tool, args) {
  if (typeof args === 'function') args = await args(client);
  const ping = await measure(() => client.ping());
  const call = await measure(async () => {
    const r = await client.callTool({ name: tool, arguments: args });
    if (r.isError) throw new Error(`${tool} failed: ${JSON.stringify(r.content)}`);
  });
  await client.close();
  return { ping, call };
}

try {
  const oursEnv = { ...baseEnv(), VELMORA_ROOT: root, VELMORA_ML_WORKER_CRATE: root, PATH: `${bin}:${process.env.PATH}`, VELMORA_AUTO_UPDATE: 'off' };
  const ours = await run(await connect(daemon, ['--mcp'], oursEnv), 'velmora_get_provenance', async (client) => {
    const r = await client.callTool({ name: 'velmora_author_claim', arguments: { text: 'A claim to read back.', evidence: [] } });
    if (r.isError) throw new Error(`velmora_author_claim failed: ${JSON.stringify(r.content)}`);
    return { claim_id: JSON.parse(r.content[0].text).claim_id };
  });
  const peerEnv = { ...baseEnv(), NODE_PATH: modules };
  const peer = await run(await connect(process.execPath, [path.join(here, 'peer_server.cjs')], peerEnv), 'trivial', {});

  console.log(`MCP round trips, ${calls} sequential requests each, TypeScript SDK client over stdio`);
  console.log(`${'request'.padEnd(28)} ${'ours p50 µs'.padStart(12)} ${'peer p50 µs'.padStart(12)} ${'ours p99 µs'.padStart(12)} ${'peer p99 µs'.padStart(12)} ${'ours/peer p50'.padStart(14)}`);
  const lines = [];
  for (const [label, key] of [['ping', 'ping'], ['tools/call', 'call']]) {
    const o = ours[key], p = peer[key];
    console.log(`${label.padEnd(28)} ${o.p50.toFixed(1).padStart(12)} ${p.p50.toFixed(1).padStart(12)} ${o.p99.toFixed(1).padStart(12)} ${p.p99.toFixed(1).padStart(12)} ${(o.p50 / p.p50).toFixed(2).padStart(14)}`);
    for (const stat of ['p50', 'p99']) {
      lines.push({ bench: 'mcp', metric: `MCP ${label} round trip ${stat} (µs)`, ours: o[stat], peer: p[stat], peer_name: 'TS SDK server', better: 'lower' });
    }
  }
  console.log('');
  for (const l of lines) console.log('@bench ' + JSON.stringify(l));
} finally {
  rmSync(root, { recursive: true, force: true });
}
