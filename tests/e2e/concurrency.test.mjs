// Many calls at once through a real MCP client: labelled authoring must not
// fail on the daemon's own store locks, and a cancelled query must free the
// ML worker for the next call instead of holding it until its timeout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { callJson, connect, makeScratch } from './support/daemon.mjs';

// The shared fake worker, except that an embed_text of the text "hang
// forever" is never answered; the worker then writes its pid to `hung`.
const hangingUv = (dir) => `#!/usr/bin/env node
const fs = require('node:fs');
const rl = require('node:readline').createInterface({ input: process.stdin });
function embed(t) {
  let h = 0;
  for (const c of t) h = (h * 31 + c.codePointAt(0)) % 9973;
  return Array.from({ length: 384 }, (_, i) => ((h + i * 7) % 13) / 13 + 0.05);
}
rl.on('line', (line) => {
  const req = JSON.parse(line);
  if (req.method === 'embed_text' && req.params.texts.includes('hang forever')) {
    fs.writeFileSync(${JSON.stringify(path.join(dir, 'hung'))}, String(process.pid));
    return;
  }
  let result;
  if (req.method === 'embed_text') result = { embeddings: req.params.texts.map(embed), model: 'fake-minilm', dim: 384 };
  else if (req.method === 'warm') result = { warmed_ms: 1 };
  else {
    process.stdout.write(JSON.stringify({ id: req.id, error: { message: 'unsupported' } }) + '\\n');
    return;
  }
  process.stdout.write(JSON.stringify({ id: req.id, result }) + '\\n');
});
`;

let scratch;
let client;

before(async () => {
  scratch = makeScratch('concurrency');
  writeFileSync(path.join(scratch.bin, 'uv'), hangingUv(scratch.base));
  chmodSync(path.join(scratch.bin, 'uv'), 0o755);
  client = await connect(scratch);
});

after(async () => {
  await client?.close();
  scratch?.remove();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('hundreds of labelled authoring calls at once all succeed', async () => {
  const calls = [];
  for (let i = 0; i < 300; i++) {
    // Every tenth call shares one label that those callers introduce together.
    const label = i % 10 === 0 ? 'shared speaker' : `speaker ${i}`;
    calls.push(callJson(client, 'velmora_author_claim', { text: `claim ${i}`, speaker_label: label }));
  }
  const results = await Promise.allSettled(calls);
  const failed = results.filter((r) => r.status === 'rejected').map((r) => String(r.reason));
  assert.deepEqual(failed, []);
  const ids = results.map((r) => r.value.claim_id);
  assert.equal(new Set(ids).size, 300);

  // A label keeps its principal: the same text and label land on the same claim.
  const again = await callJson(client, 'velmora_author_claim', { text: 'claim 10', speaker_label: 'shared speaker' });
  assert.equal(again.claim_id, ids[10]);
});

test('a cancelled query frees a hanging worker for the next call', { timeout: 120_000 }, async () => {
  const hung = path.join(scratch.base, 'hung');
  const controller = new AbortController();
  const cancelled = client.callTool(
    { name: 'velmora_rag_query', arguments: { text: 'hang forever' } },
    undefined,
    { signal: controller.signal },
  );
  while (!existsSync(hung)) await sleep(20);
  const pid = Number(readFileSync(hung, 'utf8'));
  controller.abort();
  await assert.rejects(cancelled);

  // The worker's own limit is 60 s; the next call must not wait for it.
  const hits = await client.callTool(
    { name: 'velmora_rag_query', arguments: { text: 'an ordinary query' } },
    undefined,
    { timeout: 30_000 },
  );
  assert.equal(hits.isError, false, JSON.stringify(hits));

  // The hanging worker was killed, not left holding its request (a reaped
  // or zombie process counts as gone).
  const alive = () => {
    try {
      return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
    } catch {
      return false;
    }
  };
  while (alive()) await sleep(20);
  assert.equal(alive(), false);
});
