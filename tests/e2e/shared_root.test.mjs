// Three daemons serving one root, as three agent sessions sharing a research
// folder: what one authors the others find by meaning at their next call,
// ranked as a daemon started afterwards ranks it, and a restart embeds
// nothing the sessions embedded. The stand-in worker gives a text one of 13
// vectors, by a hash of its characters; the claims below each have another
// of them, so a claim's own text finds it first in dense search alone and
// every dense ranking is a strict order.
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

const ragHits = async (client, text, hybrid) =>
  (await callJson(client, 'velmora_rag_query', { text, corpus: 'workspace', k: 10, hybrid })).map((h) => h.native_id);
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

test("each daemon finds the others' claims first right after they are authored, ranked as a new daemon ranks them", async () => {
  const sessions = [await connect(scratch), await connect(scratch), await connect(scratch)];
  const texts = [];
  const ids = [];
  const rankings = new Map(); // text -> [dense ids, hybrid ids] of every session
  try {
    // Each session authors in turn; the next one asks dense-only and hybrid
    // right after the answer, the one after it velmora_retrieve.
    const claims = [
      'Granite weathers into sandy clay within a few centuries.',
      'Peat bogs store carbon for millennia under waterlogged ground.',
      'Basalt columns form as thick lava flows cool and contract.',
      'Loess plains hold wind-blown silt from glacial outwash.',
      'Chalk cliffs are made of the shells of tiny marine algae.',
      'Slate splits along planes set by the pressure that formed it.',
    ];
    const vectors = claims.map(standinVector);
    assert.equal(new Set(vectors).size, claims.length, `the claims share stand-in vectors: ${vectors}`);
    for (const [i, text] of claims.entries()) {
      const [writer, reader, third] = [0, 1, 2].map((k) => sessions[(i + k) % 3]);
      const id = await author(writer, text);
      texts.push(text);
      ids.push(id);
      assert.equal((await ragHits(reader, text, false))[0], id, `dense: ${text}`);
      assert.equal((await ragHits(reader, text, true))[0], id, `hybrid: ${text}`);
      assert.equal(await retrieved(third, text), id, `retrieve: ${text}`);
    }
    for (const text of texts) {
      const seen = [];
      for (const s of sessions) seen.push([await ragHits(s, text, false), await ragHits(s, text, true)]);
      rankings.set(text, seen);
    }
  } finally {
    for (const s of sessions) await s.close();
  }

  // A start after all three: every claim already has its vector, and every
  // session ranked each text as it does.
  const fresh = await connect(scratch);
  try {
    assert.equal(await startEmbeds(fresh), 0);
    for (const [i, text] of texts.entries()) {
      const dense = await ragHits(fresh, text, false);
      const hybrid = await ragHits(fresh, text, true);
      assert.equal(dense[0], ids[i], text);
      assert.equal(dense.length, texts.length, text);
      for (const [k, [d, h]] of rankings.get(text).entries()) {
        assert.deepEqual(d, dense, `session ${k}, dense: ${text}`);
        assert.deepEqual(h, hybrid, `session ${k}, hybrid: ${text}`);
      }
    }
  } finally {
    await fresh.close();
  }
});
