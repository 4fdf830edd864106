// velmora_compose over a project whose workspace file names a workspace
// without a retrieval index. Lean stores are left out: building a Redland
// store here would need a writer of our own beside the daemon, so the Lean
// layer is checked only for carrying a status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeScratch, connect, callJson } from './support/daemon.mjs';

let scratch;
let client;

before(async () => {
  scratch = makeScratch('compose');
  mkdirSync(path.join(scratch.project, '.velmora'));
  writeFileSync(path.join(scratch.project, '.velmora', 'workspace.json'), JSON.stringify({ id: 'proj-ws' }));
  client = await connect(scratch, { VELMORA_DETERMINISTIC: '1' });
});

after(async () => {
  await client?.close();
  scratch?.remove();
});

test('velmora_compose returns the envelope with a status per layer', async () => {
  const r = await client.callTool({
    name: 'velmora_compose',
    arguments: { query: 'parse configuration', workspace: scratch.project, top_k_per_layer: 3 },
  });
  assert.match(r.content[0].text, /^\{"ok":true,/);
  const env = JSON.parse(r.content[0].text);
  assert.deepEqual(Object.keys(env), ['ok', 'data', 'meta']);
  assert.deepEqual(env.meta, { command: 'compose', schema_version: '1', velmora_version: '0.1.2' });
  assert.equal(env.data.query, 'parse configuration');
  for (const layer of ['semantic', 'code', 'lean']) {
    assert.ok(Array.isArray(env.data[layer].hits), layer);
    assert.equal(typeof env.data[layer].status.kind, 'string', layer);
  }
  assert.equal(env.data.semantic.status.kind, 'unavailable');
  assert.match(env.data.semantic.status.reason, /^layer (unavailable|query failed): /);

  // A directory without the workspace file: the semantic layer says so.
  const bare = await callJson(client, 'velmora_compose', { query: 'x', workspace: scratch.library });
  assert.match(bare.data.semantic.status.reason, /^layer unavailable: no \.velmora\/workspace\.json at /);
});
