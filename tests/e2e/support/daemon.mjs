// Shared fixtures of the end-to-end suite: a temp root per suite, a fake ML
// worker answering as `uv` from the front of PATH, the daemon's environment,
// and an SDK client over stdio with small call helpers.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const daemonBin = process.env.VELMORA_DAEMON_BIN || path.resolve(here, '../../../build/velmora-daemon');
export const e2eDir = path.resolve(here, '..');

// The ML worker stand-in users run too (scripts/ml-worker-standin/uv): it
// answers as `uv` from the front of PATH; its header lists the switches
// (FAKE_UV_NLI, FAKE_UV_HUNG, FAKE_UV_HOLD) the tests use.
export const standinUv = path.resolve(here, '../../../scripts/ml-worker-standin/uv');

// Puts the stand-in into `bin` as `uv`.
export function installStandinUv(bin) {
  copyFileSync(standinUv, path.join(bin, 'uv'));
  chmodSync(path.join(bin, 'uv'), 0o755);
}

// A scratch tree for one test file: root (VELMORA_ROOT), home (HOME and
// USERPROFILE, where the code indexes and Lean stores live), bin (fake uv),
// library, project. remove() deletes it all.
export function makeScratch(tag) {
  const base = mkdtempSync(path.join(tmpdir(), `velmora-e2e-${tag}-`));
  const dirs = {};
  for (const d of ['root', 'home', 'bin', 'library', 'project']) {
    dirs[d] = path.join(base, d);
    mkdirSync(dirs[d], { recursive: true });
  }
  installStandinUv(dirs.bin);
  return { base, ...dirs, remove: () => rmSync(base, { recursive: true, force: true }) };
}

// The daemon's environment: nothing of the outside settings leaks in, and
// every endpoint is either unset or a fake on 127.0.0.1 given in `extra`.
export function daemonEnv(scratch, extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) {
    if (k.startsWith('VELMORA_') || k.startsWith('ZOTERO_')) delete env[k];
  }
  Object.assign(env, {
    VELMORA_ROOT: scratch.root,
    VELMORA_LIBRARY: scratch.library,
    VELMORA_ML_WORKER_CRATE: scratch.root,
    VELMORA_AUTO_UPDATE: 'off',
    HOME: scratch.home,
    USERPROFILE: scratch.home,
    NO_COLOR: '1',
    PATH: `${scratch.bin}:${process.env.PATH}`,
    ...extra,
  });
  return env;
}

// `clientOptions` go to the SDK client (for instance defaultTaskPollInterval).
export async function connect(scratch, extra = {}, args = [], clientOptions = undefined) {
  const transport = new StdioClientTransport({
    command: daemonBin,
    args: ['--mcp', ...args],
    env: daemonEnv(scratch, extra),
    cwd: scratch.project,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'velmora-e2e', version: '0.0.0' }, clientOptions);
  await client.connect(transport);
  client.daemonPid = () => transport.pid;
  client.daemonStderr = () => stderr;
  return client;
}

// The one text content of a successful result, parsed.
export async function callJson(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return JSON.parse(r.content[0].text);
}

// Two authored claims about boiling water: a claim and a second one that
// serves as its span (any node with a text does).
export async function claimAndSpan(client) {
  const author = async (text) => (await callJson(client, 'velmora_author_claim', { text, evidence: [] })).claim_id;
  return { claim: await author('Water boils at 100 C at sea level.'), span: await author('At sea level water boils at 100 C.') };
}

// The MCP error a call answers with.
export async function callError(client, name, args = {}) {
  let r;
  try {
    r = await client.callTool({ name, arguments: args });
  } catch (e) {
    assert.ok(e instanceof McpError, `${name}: expected an MCP error, got ${e}`);
    return e;
  }
  assert.fail(`${name} answered without an error: ${JSON.stringify(r)}`);
}

// True when the tool still answers the engine's not-implemented error; the
// tests of such tools are written against the intended shape and marked todo.
export function isNotImplemented(e, name) {
  return e instanceof McpError && e.code === -32603 && e.message.includes(`not implemented: ${name}`);
}

export function assertKind(e, code, kind, messagePattern) {
  assert.ok(e instanceof McpError, String(e));
  assert.equal(e.code, code, e.message);
  assert.equal(e.data?.kind, kind, `${e.message} ${JSON.stringify(e.data)}`);
  if (messagePattern) assert.match(e.message, messagePattern);
}

export const ULID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;
