// A claim is stored whole whatever ends the request. While its index sync
// waits for the ML worker, the client cancels it and closes the daemon's
// stdin, or only closes stdin: the daemon finishes the claim once the worker
// answers and only then exits, with status 0. A signal gives the sync up
// instead (the claim is stored before it, and the next start indexes it), so
// the daemon exits 0 without waiting for the worker. The end of input still
// answers what was read; a cancel or the signal abandons the call waiting
// behind the claim, which then stores nothing. A sync that
// fails because the worker dies leaves the claim with all its edges too,
// answered or not. Raw pipes, so stdin closing or the signal is all the
// client does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeScratch } from './support/daemon.mjs';
import { RawDaemon } from './support/raw_daemon.mjs';
import { ownProcess, signalOwn, waitForPids } from './support/processes.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One value of a query over the only workspace store.
function storeValue(scratch, sql) {
  const dir = path.join(scratch.root, 'workspaces');
  const stores = readdirSync(dir).filter((f) => f.endsWith('.sqlite'));
  assert.equal(stores.length, 1, stores.join(', '));
  return execFileSync('sqlite3', [path.join(dir, stores[0]), sql]).toString().trim();
}

const claimText = 'Water boils at 100 C at sea level.';

for (const row of [
  { name: 'cancelled, then stdin closes', cancel: true, answered: ['init', 'span'], attestations: '0' },
  { name: 'stdin closes', cancel: false, answered: ['init', 'span', 'a', 'b'], attestations: '1' },
  { name: 'SIGTERM', signal: 'SIGTERM', answered: ['init', 'span'], attestations: '0' },
  { name: 'SIGINT', signal: 'SIGINT', answered: ['init', 'span'], attestations: '0' },
  // A client that signals its server's process group while a parent passes
  // the signal on: the second comes during the stop and changes nothing.
  { name: 'SIGTERM twice at once', signal: 'SIGTERM', times: 2, answered: ['init', 'span'], attestations: '0' },
]) {
  test(`a claim held in its index sync is stored with its edges: ${row.name}`, async () => {
    const scratch = makeScratch('whole-writes');
    try {
      const hold = path.join(scratch.base, 'hold');
      const held = path.join(scratch.base, 'held');
      const d = new RawDaemon(scratch, { FAKE_UV_HOLD: hold, FAKE_UV_HELD: held });
      await d.handshake();
      const first = await d.call('span', 'velmora_author_claim', { text: 'At sea level water boils at 100 C.' });
      const span = JSON.parse(first.result.content[0].text).claim_id;

      writeFileSync(hold, '');
      const call = (id, name, args) => d.send({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
      await call('a', 'velmora_author_claim', { text: claimText, evidence: [{ kind: 'node_id', id: span }] });
      while (!existsSync(held)) await sleep(20); // its embedding is with the worker, under the store's lock
      await call('b', 'velmora_register_no_findings', { agent: 'reviewer', scope_summary: 'the span', scope_node_ids: [span] });
      if (row.cancel) {
        for (const id of ['a', 'b']) {
          await d.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id, reason: 'user' } });
        }
      }
      if (row.signal) {
        // The worker still holds the embedding: the daemon does not wait for it.
        for (let i = 0; i < (row.times ?? 1); ++i) d.child.kill(row.signal);
        assert.equal(await d.exited, 0, d.stderr);
        assert.equal(d.stderr.split('ending on a signal').length - 1, 1, d.stderr);
        rmSync(hold);
      } else {
        d.child.stdin.end();
        rmSync(hold);
        assert.equal(await d.exited, 0, d.stderr);
      }

      const answered = d.lines.map((l) => JSON.parse(l.toString()).id);
      assert.deepEqual(answered.slice(0, 2), ['init', 'span']);
      assert.deepEqual([...answered].sort(), [...row.answered].sort());
      const claim = storeValue(scratch, `SELECT id FROM nodes WHERE json_extract(attrs, '$.text') = '${claimText}'`);
      assert.match(claim, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
      assert.equal(storeValue(scratch, `SELECT count(*) FROM edges WHERE source = '${claim}'`), '1');
      // Abandoned, it never took the store; read before stdin closed, it ran.
      assert.equal(storeValue(scratch, "SELECT count(*) FROM nodes WHERE kind = 'velmora.no_findings_attestation'"),
        row.attestations);
    } finally {
      scratch.remove();
    }
  });
}

for (const row of [
  { name: 'answered', cancel: false, close: false },
  { name: 'cancelled, then stdin closes', cancel: true, close: true },
  { name: 'stdin closes', cancel: false, close: true },
]) {
  test(`a claim whose index sync fails as the worker dies keeps its edges: ${row.name}`, async () => {
    const scratch = makeScratch('whole-writes-failed-sync');
    try {
      const hung = path.join(scratch.base, 'hung');
      const d = new RawDaemon(scratch, { FAKE_UV_HUNG: hung });
      await d.handshake();
      const spans = [];
      for (const [id, text] of [['s1', 'At sea level water boils at 100 C.'], ['s2', 'Boiling needs 100 C.']]) {
        spans.push(JSON.parse((await d.call(id, 'velmora_author_claim', { text })).result.content[0].text).claim_id);
      }

      // The stand-in never answers the embedding of this text.
      const evidence = spans.map((id) => ({ kind: 'node_id', id }));
      await d.send({ jsonrpc: '2.0', id: 'a', method: 'tools/call', params: { name: 'velmora_author_claim', arguments: { text: 'hang forever', evidence } } });
      const [pid] = await waitForPids(hung);
      const worker = ownProcess(pid, d.child.pid);
      if (row.cancel) await d.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'a', reason: 'user' } });
      if (row.close) d.child.stdin.end();
      signalOwn(worker, 'SIGKILL');
      if (!row.close) {
        const { message } = await d.next((m) => m.id === 'a');
        assert.equal(message.error?.code, -32603, JSON.stringify(message));
        assert.equal(message.error.data?.kind, 'engine_internal');
        assert.match(message.error.message, /^retrieval: /);
        d.child.stdin.end();
      }
      assert.equal(await d.exited, 0, d.stderr);

      const answers = d.lines.map((l) => JSON.parse(l.toString()));
      assert.deepEqual(answers.slice(0, 3).map((m) => m.id), ['init', 's1', 's2']);
      // The end of input still answers what was read: the failure goes out
      // unless the call was cancelled, and no answer is a success.
      const late = answers.slice(3);
      assert.equal(late.length, row.cancel ? 0 : 1);
      for (const m of late) assert.equal(m.id === 'a' && m.error?.code, -32603, JSON.stringify(m));
      const claim = storeValue(scratch, "SELECT id FROM nodes WHERE json_extract(attrs, '$.text') = 'hang forever'");
      assert.match(claim, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
      assert.equal(storeValue(scratch, `SELECT count(*) FROM edges WHERE source = '${claim}'`), '2');
    } finally {
      scratch.remove();
    }
  });
}
