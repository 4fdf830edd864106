// Serving under load, through the SDK client: a worker double holds every
// model request while a hold file exists, so several hundred tool calls sit
// in the daemon at once. Control messages, task polling and cancellation
// must all be answered during the hold, and after it the request threads
// end again. No figure here is timed; latencies live in `make bench`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { CreateTaskResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { makeScratch, connect, callJson } from './support/daemon.mjs';
import { runTask } from './support/tasks.mjs';

const HELD_CALLS = 300;

let scratch;
let client;
let holdFile;
let claim;
let span;

const threadsOf = (pid) => readdirSync(`/proc/${pid}/task`).length;

before(async () => {
  scratch = makeScratch('load');
  holdFile = path.join(scratch.base, 'hold');
  // The stand-in holds every model request but warm while this file exists.
  client = await connect(scratch, { FAKE_UV_HOLD: holdFile }, [], { defaultTaskPollInterval: 10 });
  claim = (await callJson(client, 'velmora_author_claim', { text: 'Water boils at 100 C at sea level.', evidence: [] }))
    .claim_id;
  span = (await callJson(client, 'velmora_author_claim', { text: 'At sea level water boils at 100 C.', evidence: [] }))
    .claim_id;
  await callJson(client, 'velmora_retrieve', { query: 'water', top_k: 3 });
});

after(async () => {
  rmSync(holdFile, { force: true });
  await client?.close();
  scratch?.remove();
});

// Polls until `done()` holds; false after a generous bound (a hung daemon).
async function eventually(done, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  while (!(await done())) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}

test('with hundreds of tool calls held, control messages, task polling and cancellation are answered', async () => {
  const pid = client.daemonPid();
  const startThreads = threadsOf(pid);
  writeFileSync(holdFile, '');

  // A task that needs the worker: held like the calls, then cancelled.
  const cancelled = runTask(client, 'velmora_score_faithfulness', { claim_id: claim, span_ids: [span] });
  let settled = 0;
  const calls = Array.from({ length: HELD_CALLS }, (_, i) =>
    client
      .callTool({ name: 'velmora_retrieve', arguments: { query: `water ${i}`, top_k: 3 } }, undefined, { timeout: 600000 })
      .finally(() => settled++),
  );
  // Every request thread is taken and the rest of the calls queue.
  assert.ok(await eventually(() => threadsOf(pid) >= startThreads + 32), `threads: ${threadsOf(pid)}`);

  for (let i = 0; i < 20; i++) assert.deepEqual(await client.ping(), {});
  assert.equal((await client.listTools()).tools.length, 29);
  // A task whose tool needs no worker ends beside the held calls.
  const beside = await runTask(client, 'velmora_compose', { query: 'x', workspace: scratch.library });
  assert.equal(beside.statuses.at(-1), 'completed');
  assert.equal(beside.result?.isError, false);

  // A second held task, created without the stream, for tasks/result waits.
  const other = await client.request(
    { method: 'tools/call', params: { name: 'velmora_score_faithfulness', arguments: { claim_id: claim, span_ids: [span] }, task: {} } },
    CreateTaskResultSchema,
  );
  const waited = other.task.taskId;
  const listed = await client.experimental.tasks.listTasks();
  const working = listed.tasks.filter((t) => t.status === 'working').map((t) => t.taskId);
  assert.equal(working.length, 2, JSON.stringify(listed));
  const streamed = working.find((t) => t !== waited);
  for (const id of working) assert.equal((await client.experimental.tasks.getTask(id)).status, 'working');

  // tasks/result waits hold no thread: many of them, and everything is still answered.
  const waits = Array.from({ length: 50 }, () =>
    client.experimental.tasks.getTaskResult(waited, undefined, { timeout: 600000 }).then(
      () => 'result',
      (e) => e.message,
    ),
  );
  assert.deepEqual(await client.ping(), {});
  assert.equal((await client.experimental.tasks.cancelTask(waited)).status, 'cancelled');
  const ended = await Promise.all(waits);
  assert.equal(ended.filter((m) => /task execution error: Task error: Operation cancelled/.test(m)).length, 1);
  assert.equal(ended.filter((m) => /task not found/.test(m)).length, 49);

  // The streamed task, cancelled, reads failed; the SDK stream ends there.
  assert.equal((await client.experimental.tasks.cancelTask(streamed)).status, 'cancelled');
  const stream = await cancelled;
  assert.equal(stream.statuses.at(-1), 'failed', JSON.stringify(stream));
  assert.match(String(stream.error?.message), /failed/);

  // Nothing held has been answered yet.
  assert.equal(settled, 0);
  rmSync(holdFile);
  const results = await Promise.all(calls);
  for (const r of results) assert.equal(r.isError, false);

  // Idle request threads end: the count comes back near where it started.
  assert.ok(await eventually(() => threadsOf(pid) <= startThreads + 2), `threads: ${threadsOf(pid)} from ${startThreads}`);
});
