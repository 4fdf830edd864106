// The code-index tools over a small Rust code index in the fake home, and
// the unified-index tools over a claim authored in the session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeScratch, connect, callJson, callError, assertKind } from './support/daemon.mjs';
import { writeCodeIndex } from './support/code_index.mjs';

let scratch;
let client;
let root;
const ids = {
  krate: '01J00000000000000000000C01',
  parser: '01J00000000000000000000S01',
  parse: '01J00000000000000000000F01',
  impl: '01J00000000000000000000M01',
};

before(async () => {
  scratch = makeScratch('code');
  root = scratch.project;
  writeCodeIndex(scratch.home, root, '01J00000000000000000000001', [
    { id: ids.krate, kind: 'velmora.code.crate', attrs: { name: 'demo', version: '0.1.0', manifest_path: 'Cargo.toml' } },
    { id: ids.parser, kind: 'velmora.code.struct', attrs: { name: 'Parser', span: { file: 'src/lib.rs', begin: [3, 0] } } },
    {
      id: ids.parse,
      kind: 'velmora.code.fn',
      attrs: { name: 'parse_config', span: { file: 'src/lib.rs', begin: [10, 4] }, doc: 'Parses the configuration file.' },
    },
    { id: ids.impl, kind: 'velmora.code.impl', attrs: { name: 'impl Display for Parser', span: { file: 'src/fmt.rs', begin: [1, 0] } } },
  ], [
    { id: '01J00000000000000000000E01', kind: 'velmora.code.impls_for', source: ids.impl, targets: [ids.parser] },
    { id: '01J00000000000000000000E02', kind: 'velmora.code.references', source: ids.parse, targets: [ids.parser] },
  ]);
  client = await connect(scratch);
});

after(async () => {
  await client?.close();
  scratch?.remove();
});

test('velmora_rust_stats and velmora_rust_list_crates describe the index', async () => {
  const stats = await callJson(client, 'velmora_rust_stats', { workspace_root: root });
  assert.deepEqual(Object.keys(stats), ['workspace_root', 'store_path', 'total_nodes', 'total_edges', 'nodes_by_kind', 'edges_by_kind']);
  assert.equal(stats.total_nodes, 4);
  assert.equal(stats.total_edges, 2);
  assert.deepEqual(stats.nodes_by_kind, {
    'velmora.code.crate': 1,
    'velmora.code.fn': 1,
    'velmora.code.impl': 1,
    'velmora.code.struct': 1,
  });
  assert.deepEqual(stats.edges_by_kind, { 'velmora.code.impls_for': 1, 'velmora.code.references': 1 });
  assert.match(stats.store_path, /\.velmora\/rust\/[0-9a-f]{16}\/store\.sqlite$/);
  assert.deepEqual(await callJson(client, 'velmora_rust_list_crates', { workspace_root: root }), [
    { name: 'demo', version: '0.1.0', manifest_path: 'Cargo.toml' },
  ]);
});

test('symbol, impl, reference and cite queries follow the index edges', async () => {
  assert.deepEqual(await callJson(client, 'velmora_rust_find_symbol', { workspace_root: root, name: 'parse' }), [
    { id: ids.parse, kind: 'velmora.code.fn', name: 'parse_config', file: 'src/lib.rs', line: 10 },
  ]);
  const structs = await callJson(client, 'velmora_rust_find_symbol', { workspace_root: root, name: '', kind: 'struct' });
  assert.deepEqual(structs.map((r) => r.id), [ids.parser]);
  assert.deepEqual(await callJson(client, 'velmora_rust_find_impls', { workspace_root: root, target: 'Parser' }), [
    { impl_id: ids.impl, impl_name: 'impl Display for Parser', impl_file: 'src/fmt.rs', impl_line: 1, target_name: 'Parser' },
  ]);
  const refs = await callJson(client, 'velmora_rust_find_references', { workspace_root: root, target: 'Parser' });
  assert.equal(refs.length, 1);
  assert.equal(refs[0].referencing_id, ids.parse);
  assert.equal(refs[0].referencing_name, 'parse_config');
  assert.equal(refs[0].referencing_kind, 'velmora.code.fn');
  assert.equal(refs[0].target_name, 'Parser');
  assert.deepEqual(await callJson(client, 'velmora_rust_cites', { workspace_root: root, target: 'Parser' }), []);
  assertKind(
    await callError(client, 'velmora_rust_find_symbol', { workspace_root: root, name: 'x', kind: 'bogus' }),
    -32603,
    'rust_query_internal',
    /invalid schema kind "bogus"/,
  );
});

test('a root without an index is refused with rust_no_index', async () => {
  const e = await callError(client, 'velmora_rust_stats', { workspace_root: scratch.library });
  assertKind(e, -32602, 'rust_no_index', /no index found for workspace at /);
});

test('velmora_rust_semantic_search ranks code items with the engine embedder', async () => {
  const hits = await callJson(client, 'velmora_rust_semantic_search', { workspace_root: root, query: 'configuration', k: 2 });
  assert.equal(hits.length, 2);
  for (const h of hits) {
    assert.deepEqual(Object.keys(h), ['id', 'kind', 'name', 'file', 'line', 'score']);
    assert.equal(typeof h.score, 'number');
  }
  for (const h of hits) assert.ok([ids.parse, ids.parser, ids.impl].includes(h.id), h.id);
  assert.ok(hits[0].score >= hits[1].score);
});

test('velmora_rag_query, velmora_code_search and velmora_code_find_symbol read the unified index', async () => {
  const { claim_id } = await callJson(client, 'velmora_author_claim', { text: 'Parsers read configuration files.', evidence: [] });
  const hits = await callJson(client, 'velmora_rag_query', { text: 'configuration files', corpus: 'workspace', k: 3 });
  assert.ok(hits.length >= 1);
  assert.deepEqual(Object.keys(hits[0]), ['corpus', 'project', 'kind', 'native_id', 'ord', 'score', 'excerpt']);
  assert.equal(hits[0].corpus, 'workspace');
  assert.equal(hits[0].native_id, claim_id);
  // MCP mode indexes workspace nodes only: the code corpus stays empty.
  assert.deepEqual(await callJson(client, 'velmora_code_search', { query: 'parse' }), []);
  assert.deepEqual(await callJson(client, 'velmora_code_find_symbol', { name: 'parse_config' }), []);
  const bad = await callError(client, 'velmora_rag_query', { text: 'x', corpus: 'nowhere' });
  assert.equal(bad.code, -32602);
});
