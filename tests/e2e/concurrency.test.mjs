// Many calls at once through a real MCP client: labelled authoring must not
// fail on the daemon's own store locks, and a cancelled query must free the
// ML worker for the next call instead of holding it until its timeout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { callJson, connect, makeScratch } from './support/daemon.mjs';
import { gone, ownProcess, waitForPids } from './support/processes.mjs';

let scratch;
let client;

before(async () => {
  scratch = makeScratch('concurrency');
  client = await connect(scratch, { FAKE_UV_HUNG: path.join(scratch.base, 'hung') });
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
  const [pid] = await waitForPids(hung);
  const worker = ownProcess(pid, client.daemonPid());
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
  while (!gone(worker)) await sleep(20);
});
