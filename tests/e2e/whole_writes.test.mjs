// A claim is stored whole whatever ends the request. While its index sync
// waits for the ML worker, the client cancels it and closes the daemon's
// stdin, only closes stdin, or sends SIGTERM: the daemon finishes the claim
// once the worker answers and only then exits, with status 0. The end of
// input still answers what was read; a cancel or the signal abandons the
// call waiting behind the claim, which then stores nothing. Raw pipes, so
// stdin closing or the signal is all the client does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeScratch } from './support/daemon.mjs';
import { RawDaemon } from './support/raw_daemon.mjs';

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
        d.child.kill(row.signal);
        await sleep(200); // the daemon, still alive, waits for the claim
        assert.equal(d.child.exitCode, null);
      } else {
        d.child.stdin.end();
      }
      rmSync(hold);
      assert.equal(await d.exited, 0, d.stderr);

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
