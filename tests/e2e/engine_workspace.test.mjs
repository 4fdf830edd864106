// The bound workspace across restarts, and what the MCP mode writes where:
// the SDK client drives a daemon child that this file starts itself, so its
// exit status and both output streams can be checked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const daemon = process.env.VELMORA_DAEMON_BIN || path.resolve(here, '../../build/velmora-daemon');

let scratch;

before(() => {
  scratch = mkdtempSync(path.join(tmpdir(), 'velmora-e2e-engine-'));
});

after(() => {
  rmSync(scratch, { recursive: true, force: true });
});

// A fresh base directory; PATH holds no `uv`, so the ML warm-up fails at
// once and start-up goes on without a worker.
function daemonEnv(root) {
  const env = { ...process.env, VELMORA_ROOT: root, NO_COLOR: '1', PATH: scratch };
  delete env.VELMORA_API_KEY;
  delete env.VELMORA_LIBRARY;
  delete env.VELMORA_LOG;
  return env;
}

// An MCP transport over a daemon child of our own: every stdout line must
// parse as a JSON-RPC message, stderr is collected, the exit status kept.
class DaemonTransport {
  constructor(root, args = []) {
    this.root = root;
    this.args = args;
    this.stdoutText = '';
    this.stderrText = '';
    this.buffer = new ReadBuffer();
  }

  async start() {
    this.child = spawn(daemon, ['--mcp', ...this.args], {
      env: daemonEnv(this.root),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stderr.on('data', (d) => (this.stderrText += d));
    this.child.stdout.on('data', (chunk) => {
      this.stdoutText += chunk;
      this.buffer.append(chunk);
      for (;;) {
        let message;
        try {
          message = this.buffer.readMessage();
        } catch (e) {
          this.onerror?.(e);
          break;
        }
        if (message === null) break;
        this.onmessage?.(message);
      }
    });
    this.child.on('exit', () => this.onclose?.());
  }

  async send(message) {
    this.child.stdin.write(serializeMessage(message));
  }

  // Ends the client's side the way a host does: stdin closes, nothing is
  // killed.
  async close() {
    this.child.stdin.end();
  }
}

async function session(root, args = []) {
  const transport = new DaemonTransport(root, args);
  const client = new Client({ name: 'velmora-e2e-engine', version: '0.0.0' });
  await client.connect(transport);
  await client.ping();
  await client.close();
  const status = await transport.exited;
  return { transport, status };
}

// The workspace folder's files but the lock a start takes to create the first store.
const storesIn = (root) => readdirSync(path.join(root, 'workspaces')).filter((f) => f !== '.lock');

function boundWorkspace(stderrText) {
  const m = stderrText.match(/velmora-daemon MCP stdio mode workspace=([0-9A-Z]{26})/);
  assert.ok(m, `no bound workspace in stderr:\n${stderrText}`);
  return m[1];
}

test('a second start on the same root binds the workspace the first one created', async () => {
  const root = path.join(scratch, 'twice');
  const first = await session(root);
  assert.deepEqual(first.status, { code: 0, signal: null });
  const id = boundWorkspace(first.transport.stderrText);
  assert.deepEqual(storesIn(root), [`${id}.sqlite`]);

  const second = await session(root);
  assert.deepEqual(second.status, { code: 0, signal: null });
  assert.equal(boundWorkspace(second.transport.stderrText), id);
  assert.match(second.transport.stderrText, /rehydrated workspaces from disk n=1/);
  assert.deepEqual(storesIn(root), [`${id}.sqlite`]);

  const third = await session(root, ['--workspace', id.toLowerCase()]);
  assert.deepEqual(third.status, { code: 0, signal: null });
  assert.equal(boundWorkspace(third.transport.stderrText), id);
});

test('stdout carries only protocol lines; the log goes to stderr and the daily file', async () => {
  const root = path.join(scratch, 'streams');
  const { transport, status } = await session(root);
  assert.deepEqual(status, { code: 0, signal: null });

  const lines = transport.stdoutText.split('\n');
  assert.equal(lines.pop(), '', 'stdout ends with a line feed');
  assert.ok(lines.length >= 2, transport.stdoutText);
  for (const line of lines) {
    const message = JSON.parse(line);
    assert.equal(message.jsonrpc, '2.0', line);
  }
  assert.doesNotMatch(transport.stdoutText, /velmora-daemon MCP stdio mode/);

  const id = boundWorkspace(transport.stderrText);
  const logs = readdirSync(path.join(root, 'logs')).filter((f) => f.startsWith('daemon.log.'));
  assert.equal(logs.length, 1, logs.join(', '));
  const file = readFileSync(path.join(root, 'logs', logs[0]), 'utf8');
  assert.equal(boundWorkspace(file), id);
  assert.match(file, /rehydrated workspaces from disk n=0/);
});

test('two workspaces and no option end the start before anything is served', async () => {
  const root = path.join(scratch, 'two');
  const a = boundWorkspace((await session(root)).transport.stderrText);
  // A second workspace, made by a start on another root and moved in.
  const other = path.join(scratch, 'other');
  const b = boundWorkspace((await session(other)).transport.stderrText);
  renameSync(path.join(other, 'workspaces', `${b}.sqlite`), path.join(root, 'workspaces', `${b}.sqlite`));

  const child = spawn(daemon, ['--mcp'], { env: daemonEnv(root), stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 1);
  assert.equal(out, '');
  assert.match(err, /Error: 2 workspaces present; pass --workspace <id>\. Candidates: /);
  assert.ok(err.includes(a) && err.includes(b), err);
});
