// Findings, faithfulness, retrieval and claim verification through the SDK
// client, over claims authored in the same session. The NLI scorer and the
// embedder are the fake ML worker behind the fake `uv`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { CreateTaskResultSchema, GetTaskPayloadResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { makeScratch, connect, callJson, callError, assertKind, ULID, claimAndSpan } from './support/daemon.mjs';

let scratch;
let client;
let claim;
let span;

before(async () => {
  scratch = makeScratch('evidence');
  client = await connect(scratch);
  ({ claim, span } = await claimAndSpan(client));
});

after(async () => {
  await client?.close();
  scratch?.remove();
});

test('velmora_register_finding and velmora_register_no_findings mint derived ids', async () => {
  const args = {
    agent: 'reviewer',
    explanation: 'The boiling point needs a pressure.',
    severity: 'warning',
    evidence_coords: [{ kind: 'page', value: '3' }],
    claim_id: claim,
  };
  const first = await callJson(client, 'velmora_register_finding', args);
  assert.deepEqual(Object.keys(first), [
    'finding_id',
    'edges_minted',
    'l1_validation',
    'l3_status',
    'l3_rule_firings',
    'l4_status',
    'l4_divergent_phrases',
  ]);
  assert.match(first.finding_id, ULID);
  assert.equal(first.edges_minted, 1);
  assert.deepEqual(first.l1_validation, {
    checks: ['node_ids_resolve', 'evidence_coords_resolve', 'rule_id_known', 'severity_in_enum'],
    passed: true,
  });
  assert.equal(first.l3_status, 'no_rules_in_library');
  assert.ok(['consistent', 'divergent', 'skipped'].includes(first.l4_status));
  const again = await callJson(client, 'velmora_register_finding', { ...args, explanation: 'Reworded.' });
  assert.equal(again.finding_id, first.finding_id);
  assert.equal(again.edges_minted, 0);

  assertKind(
    await callError(client, 'velmora_register_finding', { ...args, evidence_coords: [] }),
    -32602,
    'engine_bad_request',
    /evidence_coords must contain at least one entry/,
  );
  const badSeverity = await callError(client, 'velmora_register_finding', { ...args, severity: 'minor' });
  assert.equal(badSeverity.code, -32602);
  assert.equal(badSeverity.data, undefined);

  const attest = await callJson(client, 'velmora_register_no_findings', {
    agent: 'reviewer',
    scope_summary: 'Checked every claim.',
    scope_node_ids: [claim, span],
  });
  assert.deepEqual(Object.keys(attest), ['attestation_id', 'edges_minted']);
  assert.match(attest.attestation_id, ULID);
  assert.equal(attest.edges_minted, 2);
  // Same scope in another order and case: the same attestation.
  const reordered = await callJson(client, 'velmora_register_no_findings', {
    agent: 'reviewer',
    scope_summary: 'Checked every claim.',
    scope_node_ids: [span.toLowerCase(), claim],
  });
  assert.equal(reordered.attestation_id, attest.attestation_id);
  assert.equal(reordered.edges_minted, 0);
  assertKind(
    await callError(client, 'velmora_register_no_findings', { agent: 'r', scope_summary: 'x', scope_node_ids: ['bad'] }),
    -32602,
    'engine_bad_request',
    /bad scope_node_id `bad`/,
  );
});

test('velmora_score_faithfulness records one observation edge per span', async () => {
  const r = await callJson(client, 'velmora_score_faithfulness', { claim_id: claim, span_ids: [span, span] });
  assert.deepEqual(Object.keys(r), ['observations', 'edges_minted']);
  assert.equal(r.edges_minted, 2);
  assert.equal(r.observations.length, 2);
  for (const o of r.observations) {
    assert.deepEqual(Object.keys(o), ['span_id', 'edge_id', 'score', 'model']);
    assert.equal(o.span_id, span);
    assert.match(o.edge_id, ULID);
    assert.deepEqual(Object.keys(o.score), ['entailment', 'neutral', 'contradiction', 'label']);
    assert.equal(typeof o.model, 'string');
    assert.ok(o.model.length > 0);
  }
  assert.equal(r.observations[0].edge_id, r.observations[1].edge_id);
  // Lower-case ids name the same nodes.
  const lower = await callJson(client, 'velmora_score_faithfulness', {
    claim_id: claim.toLowerCase(),
    span_ids: [span.toLowerCase()],
  });
  assert.equal(lower.observations[0].edge_id, r.observations[0].edge_id);

  assertKind(
    await callError(client, 'velmora_score_faithfulness', { claim_id: claim, span_ids: ['01ARZ3NDEKTSV4RRFFQ69G5FAV'] }),
    -32602,
    'engine_not_found',
  );
  assertKind(
    await callError(client, 'velmora_score_faithfulness', { claim_id: 'short', span_ids: [] }),
    -32602,
    'engine_bad_request',
    /claim_id: invalid ULID/,
  );
});

test('velmora_retrieve ranks the workspace claims and scores them with NLI', async () => {
  const r = await callJson(client, 'velmora_retrieve', { query: 'water boils at 100 C', top_k: 5 });
  assert.deepEqual(Object.keys(r), ['hits', 'degraded']);
  assert.deepEqual(r.degraded, []);
  assert.ok(r.hits.length >= 1);
  const ids = r.hits.map((h) => h.node_id);
  assert.ok(ids.includes(claim) || ids.includes(span), JSON.stringify(r));
  for (const h of r.hits) {
    assert.deepEqual(Object.keys(h), ['node_id', 'kind', 'text', 'final_score', 'lex_score', 'dense_score', 'nli_score']);
  }
  const scores = r.hits.map((h) => h.final_score);
  assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
  assert.deepEqual((await callJson(client, 'velmora_retrieve', { query: 'water', top_k: 0 })).hits, []);
  const bad = await callError(client, 'velmora_retrieve', { query: 'water', lex_weight: -1 });
  assert.equal(bad.code, -32602);
});

test('a failing NLI scorer degrades retrieval and fails faithfulness scoring', async () => {
  const degraded = await connect(scratch, { FAKE_UV_NLI: 'fail' });
  try {
    const r = await callJson(degraded, 'velmora_retrieve', { query: 'water boils', top_k: 3 });
    assert.deepEqual(r.degraded, ['nli_unavailable']);
    assert.ok(r.hits.length >= 1);
    const e = await callError(degraded, 'velmora_score_faithfulness', { claim_id: claim, span_ids: [span] });
    assertKind(e, -32603, 'engine_internal', /ml worker: /);
  } finally {
    await degraded.close();
  }
});

test('velmora_claim_verify runs the daemon program, which refuses the verifier command line', async () => {
  // The command that answers verification lies outside the daemon; its own
  // program writes a usage error and no envelope.
  const e = await callError(client, 'velmora_claim_verify', { claim_id: 'thm:boiling', workspace: scratch.project });
  assertKind(e, -32603, 'claim_verify_envelope_parse_failure', /parse envelope: /);
  assert.match(e.data.stderr, /--format/);
  assert.deepEqual(Object.keys(e.data), ['kind', 'stderr']);
});

test('velmora_claim_verify as a task ends with the same error through tasks/result', async () => {
  const created = await client.request(
    { method: 'tools/call', params: { name: 'velmora_claim_verify', arguments: { claim_id: 'thm:boiling' }, task: {} } },
    CreateTaskResultSchema,
  );
  assert.equal(created.task.status, 'working');
  await assert.rejects(
    client.request({ method: 'tasks/result', params: { taskId: created.task.taskId } }, GetTaskPayloadResultSchema),
    // The tool's error, code and data included, folded into the message.
    (e) =>
      e.code === -32603 &&
      /task failed: -32603: parse envelope: .*"kind":"claim_verify_envelope_parse_failure"/.test(e.message),
  );
});
