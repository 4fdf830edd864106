// Claims through a real MCP client: author with a node_id reference, commit,
// read the provenance, and find the same ids after a restart. The ML worker is
// the stand-in script, answering as `uv` from the front of PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { installStandinUv } from './support/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const daemon = process.env.VELMORA_DAEMON_BIN || path.resolve(here, '../../build/velmora-daemon');

let root;
let bin;

function env() {
  const e = { ...process.env, VELMORA_ROOT: root, NO_COLOR: '1', PATH: `${bin}:${process.env.PATH}` };
  delete e.VELMORA_API_KEY;
  delete e.VELMORA_LIBRARY;
  e.VELMORA_ML_WORKER_CRATE = root;
  return e;
}

async function connect() {
  const transport = new StdioClientTransport({ command: daemon, args: ['--mcp'], env: env(), stderr: 'pipe' });
  const client = new Client({ name: 'velmora-e2e-claims', version: '0.0.0' });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, false);
  return JSON.parse(r.content[0].text);
}

before(() => {
  root = mkdtempSync(path.join(tmpdir(), 'velmora-e2e-claims-'));
  bin = path.join(root, 'bin');
  mkdirSync(bin);
  installStandinUv(bin);
});

after(() => rmSync(root, { recursive: true, force: true }));

test('author, commit and provenance agree and survive a restart', async () => {
  let client = await connect();
  const first = await call(client, 'velmora_author_claim', { text: 'Water boils at 100 C at sea level.', evidence: [] });
  assert.match(first.claim_id, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
  const second = await call(client, 'velmora_author_claim', {
    text: 'Boiling depends on pressure.',
    evidence: [{ kind: 'node_id', id: first.claim_id }],
    speaker_label: 'reviewer-1',
  });
  const committed = await call(client, 'velmora_commit_claim', { claim_id: second.claim_id, evidence: [] });
  assert.equal(committed.claim_id, second.claim_id);
  assert.equal(committed.edges_added, 1);
  const prov = await call(client, 'velmora_get_provenance', { claim_id: second.claim_id });
  assert.ok(JSON.stringify(prov).includes(second.claim_id));
  await client.close();

  client = await connect();
  const again = await call(client, 'velmora_author_claim', {
    text: 'Boiling depends on pressure.',
    evidence: [{ kind: 'node_id', id: first.claim_id }],
    speaker_label: 'reviewer-1',
  });
  assert.equal(again.claim_id, second.claim_id);
  const prov2 = await call(client, 'velmora_get_provenance', { claim_id: second.claim_id });
  assert.deepEqual(prov2, prov);
  await client.close();
});

test('a bad claim id is refused with its kind', async () => {
  const client = await connect();
  await assert.rejects(
    client.callTool({ name: 'velmora_get_provenance', arguments: { claim_id: 'nope' } }),
    (e) => e.data?.kind === 'claim_id',
  );
  await client.close();
});
