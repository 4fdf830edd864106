// Every task-capable tool through the official SDK client's task API
// (experimental.tasks.callToolStream), which polls tasks/get until the task
// reads a final status and only then asks tasks/result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeScratch, connect, callJson, claimAndSpan } from './support/daemon.mjs';
import { writeLibrary } from './support/library.mjs';
import { runTask } from './support/tasks.mjs';

let scratch;
let client;
let claim;
let span;

before(async () => {
  scratch = makeScratch('tasks');
  writeLibrary(scratch.library);
  client = await connect(scratch, { VELMORA_FAKE_EMBEDDER: '1' }, [], { defaultTaskPollInterval: 10 });
  ({ claim, span } = await claimAndSpan(client));
});

after(async () => {
  await client?.close();
  scratch?.remove();
});

const cases = () => [
  { name: 'velmora_compose', args: { query: 'x', workspace: scratch.library }, ends: 'completed' },
  { name: 'velmora_score_faithfulness', args: { claim_id: claim, span_ids: [span] }, ends: 'completed' },
  { name: 'claim_to_citations', args: { claim_text: 'water boils under pressure', k: 2 }, ends: 'completed' },
  { name: 'cite_add', args: { id: '10.1000/XYZ123', id_type: 'doi' }, ends: 'completed' },
  // Without Zotero settings the sync refuses before any request leaves.
  { name: 'cite_sync_zotero', args: { direction: 'pull' }, ends: 'failed' },
  // The verifier program refuses the command line (see tools_evidence).
  { name: 'velmora_claim_verify', args: { claim_id: 'thm:boiling', workspace: scratch.project }, ends: 'failed' },
];

test('each task-capable tool ends through the SDK task API with its final status', async () => {
  for (const c of cases()) {
    const seen = await runTask(client, c.name, c.args);
    assert.equal(seen.created?.status, 'working', c.name);
    assert.equal(seen.statuses.at(-1), c.ends, `${c.name}: ${JSON.stringify(seen)}`);
    assert.ok(seen.statuses.slice(0, -1).every((s) => s === 'working'), c.name);
    if (c.ends === 'completed') {
      assert.equal(seen.error, null, `${c.name}: ${seen.error}`);
      assert.equal(seen.result.isError, false, c.name);
      assert.equal(seen.result.content.length, 1, c.name);
      JSON.parse(seen.result.content[0].text);
      // The result was handed over once.
      await assert.rejects(client.experimental.tasks.getTask(seen.created.taskId), /task not found/, c.name);
    } else {
      assert.match(String(seen.error?.message), /failed/, c.name);
      // tasks/get read the status without taking the outcome.
      await assert.rejects(
        client.experimental.tasks.getTaskResult(seen.created.taskId),
        (e) => e.code === -32603 && /^MCP error -32603: task failed: /.test(e.message),
        c.name,
      );
    }
  }
});
