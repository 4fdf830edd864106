// Two daemons serving one root, as two agent sessions sharing a research
// folder: what one authors the other finds by meaning at its next call, as a
// daemon started afterwards would, and a restart embeds nothing either
// session embedded. The stand-in worker gives a text one of 13 vectors, by a
// hash of its characters; the claims below each have another of them, so a
// claim's own text finds it first in dense search alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeScratch, connect, callJson } from './support/daemon.mjs';

let scratch;

// Which of the stand-in's 13 vectors a text gets (scripts/ml-worker-standin/uv).
const standinVector = (text) => {
  let h = 0;
  for (const c of text) h = (h * 31 + c.codePointAt(0)) % 9973;
  return h % 13;
};

before(() => {
  scratch = makeScratch('shared-root');
});

after(() => scratch?.remove());

const topOf = async (client, text, hybrid) =>
  (await callJson(client, 'velmora_rag_query', { text, corpus: 'workspace', k: 5, hybrid }))[0]?.native_id;
const retrieved = async (client, query) =>
  (await callJson(client, 'velmora_retrieve', { query, top_k: 5, nli_top_n: 0 })).hits?.[0]?.node_id;
const author = async (client, text) => (await callJson(client, 'velmora_author_claim', { text, evidence: [] })).claim_id;

// The re-index line of the daemon's start: how many units it embedded.
async function startEmbeds(client) {
  for (let i = 0; i < 600; ++i) {
    const m = client.daemonStderr().match(/re-indexed workspace.*?embedded=(\d+)/);
    if (m) return Number(m[1]);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`no re-index line: ${client.daemonStderr()}`);
}

test("each daemon finds the other's claims first, dense-only and hybrid, right after they are authored", async () => {
  const a = await connect(scratch);
  const b = await connect(scratch);
  const texts = [];
  const ids = [];
  try {
    // Each session authors its own; every claim is looked up by the other
    // right after its author answered.
    const claims = [
      [a, b, 'Granite weathers into sandy clay within a few centuries.'],
      [b, a, 'Peat bogs store carbon for millennia under waterlogged ground.'],
      [a, b, 'Basalt columns form as thick lava flows cool and contract.'],
      [b, a, 'Loess plains hold wind-blown silt from glacial outwash.'],
      [a, b, 'Chalk cliffs are made of the shells of tiny marine algae.'],
    ];
    const vectors = claims.map(([, , text]) => standinVector(text));
    assert.equal(new Set(vectors).size, claims.length, `the claims share stand-in vectors: ${vectors}`);
    for (const [writer, reader, text] of claims) {
      const id = await author(writer, text);
      texts.push(text);
      ids.push(id);
      assert.equal(await topOf(reader, text, false), id, `dense: ${text}`);
      assert.equal(await topOf(reader, text, true), id, `hybrid: ${text}`);
      assert.equal(await retrieved(reader, text), id, `retrieve: ${text}`);
    }
    // Every earlier claim still first for its text in both daemons.
    for (const [i, text] of texts.entries()) {
      for (const c of [a, b]) assert.equal(await topOf(c, text, false), ids[i], text);
    }
  } finally {
    await a.close();
    await b.close();
  }

  // A start after both: every claim already has its vector, and it finds
  // them as the sessions did.
  const c = await connect(scratch);
  try {
    assert.equal(await startEmbeds(c), 0);
    for (const [i, text] of texts.entries()) {
      assert.equal(await topOf(c, text, false), ids[i], text);
      assert.equal(await topOf(c, text, true), ids[i], text);
    }
  } finally {
    await c.close();
  }
});
