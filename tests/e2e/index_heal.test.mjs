// Index files deleted by hand, as after a damaged `unified.tvim` stopped the
// daemon: one MCP start writes every workspace unit again, with its vector,
// and the tools find them as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { makeScratch, connect, callJson } from './support/daemon.mjs';

let scratch;
const claims = ['Granite weathers into sandy clay.', 'Peat stores carbon for millennia.'];
const ids = [];

// The vector count in the header of a `.tvim` file.
const tvimVectors = () => readFileSync(path.join(scratch.root, 'rag', 'unified.tvim')).readUInt32LE(10);

async function session(work) {
  const client = await connect(scratch);
  try {
    return await work?.(client);
  } finally {
    await client.close();
  }
}

before(async () => {
  scratch = makeScratch('heal');
  await session(async (client) => {
    for (const text of claims) ids.push((await callJson(client, 'velmora_author_claim', { text, evidence: [] })).claim_id);
  });
  // Vectors added while serving reach the file at the next start.
  await session();
});

after(() => scratch?.remove());

test('deleting unified.tvim, lexical.xapian or both is repaired by one start', async () => {
  assert.equal(tvimVectors(), 2);
  const rows = [['unified.tvim'], ['lexical.xapian'], ['unified.tvim', 'lexical.xapian'], []];
  for (const deleted of rows) {
    for (const f of deleted) rmSync(path.join(scratch.root, 'rag', f), { recursive: true });
    // Dense search alone answers only from stored vectors; with the words
    // fused in, a claim's distinctive word ranks it first (the stand-in's
    // vectors tie, so the dense list alone orders them by where they sit).
    const found = await session(async (client) => {
      const idsOf = async (args) =>
        (await callJson(client, 'velmora_rag_query', { corpus: 'workspace', k: 5, ...args })).map((h) => h.native_id);
      return {
        dense: (await idsOf({ text: claims[0] })).sort(),
        granite: (await idsOf({ text: 'granite', hybrid: true, k: 2 }))[0],
      };
    });
    assert.deepEqual(found, { dense: [...ids].sort(), granite: ids[0] }, deleted.join(' '));
    assert.equal(tvimVectors(), 2, deleted.join(' '));
  }
});
