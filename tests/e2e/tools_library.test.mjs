// The library and citation tools over a small library on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { makeScratch, connect, callJson, callError, assertKind } from './support/daemon.mjs';
import { writeLibrary } from './support/library.mjs';

let scratch;
let client;

before(async () => {
  scratch = makeScratch('library');
  writeLibrary(scratch.library);
  client = await connect(scratch, { VELMORA_FAKE_EMBEDDER: '1' });
});

after(async () => {
  await client?.close();
  scratch?.remove();
});

test('velmora_library_list, get_entry and ocr_blocks read the library files', async () => {
  const rows = await callJson(client, 'velmora_library_list');
  assert.deepEqual(
    rows.map((r) => Object.keys(r)),
    rows.map(() => ['key', 'title', 'doi', 'has_pdf', 'has_ocr', 'has_embedding']),
  );
  assert.deepEqual(
    rows.map((r) => [r.key, r.doi, r.has_pdf, r.has_ocr]),
    [
      ['smith-2020-gra', '10.1000/xyz123', false, true],
      ['smith-2021-boi', '10.1000/boil42', false, false],
    ],
  );
  assert.equal((await callJson(client, 'velmora_library_list', { limit: 1 })).length, 1);

  const entry = await callJson(client, 'velmora_library_get_entry', { key: 'smith-2021-boi' });
  assert.equal(entry.key, 'smith-2021-boi');
  assert.equal(entry.metadata.title, 'Boiling points of water under pressure');
  assert.equal(entry.metadata.year, 2021);
  assert.deepEqual(entry.audits, []);
  assert.equal(entry.supplements, undefined);
  assertKind(await callError(client, 'velmora_library_get_entry', { key: 'nope' }), -32602, 'library_entry_not_found');

  const blocks = await callJson(client, 'velmora_library_ocr_blocks', { key: 'smith-2020-gra' });
  assert.deepEqual(
    blocks.map((b) => [b.kind, b._page, b._block_idx, b._anchor]),
    [
      ['text', 0, 0, 'smith-2020-gra#p0b0'],
      ['figure', 0, 1, 'smith-2020-gra#p0b1'],
      ['equation', 1, 0, 'smith-2020-gra#p1b0'],
    ],
  );
  const figures = await callJson(client, 'velmora_library_ocr_blocks', { key: 'smith-2020-gra', kind: 'figure' });
  assert.deepEqual(figures.map((b) => b.caption), ['Fig. 1']);
  const page1 = await callJson(client, 'velmora_library_ocr_blocks', { key: 'smith-2020-gra', page: 1 });
  assert.deepEqual(page1.map((b) => b.tex), ['x^2']);
  const missing = await callError(client, 'velmora_library_ocr_blocks', { key: 'smith-2021-boi' });
  assertKind(missing, -32602, 'ocr_file_missing', /ocr file /);
  assert.equal(missing.data.key, 'smith-2021-boi');
});

test('cite_search and cite_status answer from the index and the entry files', async () => {
  // The index is filled by an outside re-index; until then nothing is found.
  assert.deepEqual(await callJson(client, 'cite_search', { query: 'graph' }), []);
  const status = await callJson(client, 'cite_status');
  assert.deepEqual(status, { drifted: 0, missing_pdf: 2, no_doi: 0, pending_doi: 0, verified: 2, verified_non_doi: 0 });
});

// An identifier already in the library is answered without
// any metadata service; a new one would reach Crossref, whose base URL the
// daemon does not take from its environment, so that path is not driven here.
test('cite_add finds an identifier already in the library', async () => {
  const r = await callJson(client, 'cite_add', { id: '10.1000/XYZ123', id_type: 'doi' });
  assert.deepEqual(r, { audit_status: 'existing', key: 'smith-2020-gra', pdf_acquired: false });
  const bad = await callError(client, 'cite_add', { id: '10.1000/x', id_type: 'handle' });
  assert.equal(bad.code, -32602);
  assert.match(bad.message, /failed to deserialize parameters/);
});

// VELMORA_FAKE_EMBEDDER=1 keeps the model hub out of it; its vectors are
// fixed per text, so a claim worded as an entry's embedding text meets that
// entry's vector itself.
const sideVector = (key) => {
  const bytes = readFileSync(path.join(scratch.library, 'embeddings', `${key}.bin`));
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'VLEM');
  const n = bytes.readUInt32LE(4);
  assert.equal(n, 384);
  assert.equal(bytes.length, 8 + 4 * n);
  return Array.from({ length: n }, (_, i) => bytes.readFloatLE(8 + 4 * i));
};
const embeddingsTable = (key) => {
  const text = readFileSync(path.join(scratch.library, 'entries', `${key}.toml`), 'utf8');
  const table = text.split('\n[embeddings]\n')[1];
  assert.ok(table !== undefined, text);
  return Object.fromEntries(
    table
      .split('\n')
      .filter((l) => l.includes(' = '))
      .map((l) => l.split(' = ')),
  );
};

test('claim_to_citations ranks entries and writes their embedding side files', async () => {
  const keys = ['smith-2020-gra', 'smith-2021-boi'];
  for (const key of keys) assert.ok(!existsSync(path.join(scratch.library, 'embeddings', `${key}.bin`)), key);
  const text = (title) => `${title} Smith, Jane `;
  const boiling = text('Boiling points of water under pressure');

  const rows = await callJson(client, 'claim_to_citations', { claim_text: boiling, k: 2 });
  assert.deepEqual(
    rows.map((r) => [r.citekey, r.supporting_span, r.model_version, r.explained_by]),
    [
      ['smith-2021-boi', 'Boiling points of water under pressure', 'fake-embedder', ['embedding_similarity']],
      ['smith-2020-gra', 'Graph methods for soil moisture retention', 'fake-embedder', ['embedding_similarity']],
    ],
  );
  for (const row of rows) assert.deepEqual(Object.keys(row), [...Object.keys(row)].sort());

  // The scores are the dot products of the claim's vector (the boiling
  // entry's own) with the vectors the tool wrote.
  const vectors = Object.fromEntries(keys.map((k) => [k, sideVector(k)]));
  const dot = (a, b) => a.reduce((sum, x, i) => sum + x * b[i], 0);
  assert.ok(Math.abs(rows[0].score - 1) < 1e-4, String(rows[0].score));
  assert.ok(Math.abs(rows[1].score - dot(vectors['smith-2021-boi'], vectors['smith-2020-gra'])) < 1e-4);
  assert.ok(rows[1].score < rows[0].score);

  // Each entry records what it was embedded from.
  const titles = {
    'smith-2020-gra': 'Graph methods for soil moisture retention',
    'smith-2021-boi': 'Boiling points of water under pressure',
  };
  for (const key of keys) {
    const sha = createHash('sha256').update(text(titles[key])).digest('hex');
    const want = { version: '1', sha256: `"${sha}"`, model_name: '"fake-embedder"', dim: '384' };
    assert.deepEqual(embeddingsTable(key), want, key);
  }

  // Fresh records: a second call rewrites nothing.
  const before = keys.map((k) => readFileSync(path.join(scratch.library, 'entries', `${k}.toml`), 'utf8'));
  const again = await callJson(client, 'claim_to_citations', { claim_text: boiling, k: 2 });
  assert.deepEqual(again, rows);
  assert.deepEqual(keys.map((k) => readFileSync(path.join(scratch.library, 'entries', `${k}.toml`), 'utf8')), before);
});

// The tool always talks to the public Zotero
// API (ZOTERO_BASE_URL belongs to the REST-mode loop alone), so only the
// paths that stop before any request are driven here.
test('cite_sync_zotero without credentials stops before any request', async () => {
  const e = await callError(client, 'cite_sync_zotero', { direction: 'pull' });
  assertKind(e, -32603, 'cite_internal', /Zotero credentials missing\. Checked env vars ZOTERO_API_KEY and ZOTERO_USER_ID, and secrets file /);
  assert.ok(e.message.includes(path.join(scratch.root, 'secrets.toml')), e.message);
  const bad = await callError(client, 'cite_sync_zotero', { direction: 'sideways' });
  assert.equal(bad.code, -32602);
  assert.match(bad.message, /failed to deserialize parameters/);
});
