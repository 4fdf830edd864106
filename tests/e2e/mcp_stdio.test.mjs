// The built daemon under a real MCP client: handshake, tool listing, a tool
// call and the tool error convention, over stdio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const daemon = process.env.VELMORA_DAEMON_BIN || path.resolve(here, '../../build/velmora-daemon');

// The daemon's environment: this one, with a fresh base directory and no
// cloud key (so no heartbeat leaves the machine).
function daemonEnv(root) {
  const env = { ...process.env, VELMORA_ROOT: root, NO_COLOR: '1' };
  delete env.VELMORA_API_KEY;
  delete env.VELMORA_LIBRARY;
  return env;
}

let root;
let client;

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'velmora-e2e-'));
  const transport = new StdioClientTransport({
    command: daemon,
    args: ['--mcp'],
    env: daemonEnv(root),
    stderr: 'pipe',
  });
  client = new Client({ name: 'velmora-e2e', version: '0.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  rmSync(root, { recursive: true, force: true });
});

test('initialize announces the server and its two capabilities', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'velmora-mcp', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {}, tasks: {} });
});

test('tools/list publishes the 29 tools sorted by name', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(tools.length, 29);
  assert.equal(nextCursor, undefined);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());
  const withTasks = tools.filter((t) => t.execution).map((t) => t.name);
  assert.deepEqual(withTasks, [
    'cite_add',
    'cite_sync_zotero',
    'claim_to_citations',
    'velmora_claim_verify',
    'velmora_compose',
    'velmora_score_faithfulness',
  ]);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.equal(t.inputSchema.$schema, 'https://json-schema.org/draft/2020-12/schema', t.name);
  }
});

async function callError(name, args) {
  try {
    await client.callTool({ name, arguments: args });
  } catch (e) {
    assert.ok(e instanceof McpError, `expected an MCP error, got ${e}`);
    return e;
  }
  assert.fail(`${name} answered without an error`);
}

test('a tool error carries its kind and members in data', async () => {
  const e = await callError('velmora_library_get_entry', { key: 'no-such-entry' });
  assert.equal(e.code, -32602);
  assert.match(e.message, /entry no-such-entry: entry not found: no-such-entry$/);
  assert.deepEqual(e.data, { key: 'no-such-entry', kind: 'library_entry_not_found' });
});

test('arguments that do not decode are refused before the handler, without data', async () => {
  const e = await callError('velmora_rust_stats', {});
  assert.equal(e.code, -32602);
  assert.match(e.message, /failed to deserialize parameters: missing field `workspace_root`/);
  assert.equal(e.data, undefined);
  const unknown = await callError('no_such_tool', {});
  assert.equal(unknown.code, -32602);
  assert.match(unknown.message, /tool not found/);
});

test('closing stdin ends the daemon with status 0 and stdout holds only protocol lines', async () => {
  const child = spawn(daemon, ['--mcp'], { env: daemonEnv(root), stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
  send({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  send({ jsonrpc: '2.0', id: 2, method: 'ping' });
  // Wait for both answers before closing: requests still running at the end
  // of input are dropped.
  await new Promise((resolve) => {
    const check = () => (out.split('\n').filter(Boolean).length >= 2 ? resolve() : setTimeout(check, 10));
    check();
  });
  child.stdin.end();
  assert.equal(await exited, 0);
  const lines = out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(
    lines.map((l) => l.id),
    [1, 2],
  );
  assert.ok(lines.every((l) => l.jsonrpc === '2.0'));
});
