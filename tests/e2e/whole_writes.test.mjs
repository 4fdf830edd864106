// A claim the client gives up on is stored whole. While its index sync waits
// for the ML worker, the client cancels it (or not) and closes the daemon's
// stdin: the daemon finishes the claim's edges once the worker answers and
// only then exits. A call still waiting behind that claim when it is
// abandoned stores nothing. Raw pipes, so stdin closing is all the client
// does.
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
  { name: 'cancelled, then stdin closes', cancel: true },
  { name: 'stdin closes', cancel: false },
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
      d.child.stdin.end();
      rmSync(hold);
      assert.equal(await d.exited, 0, d.stderr);

      const answered = d.lines.map((l) => JSON.parse(l.toString()).id);
      assert.deepEqual(answered, ['init', 'span']);
      const claim = storeValue(scratch, `SELECT id FROM nodes WHERE json_extract(attrs, '$.text') = '${claimText}'`);
      assert.match(claim, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
      assert.equal(storeValue(scratch, `SELECT count(*) FROM edges WHERE source = '${claim}'`), '1');
      // Stdin closing abandons it too, before it could take the store.
      assert.equal(storeValue(scratch, "SELECT count(*) FROM nodes WHERE kind = 'velmora.no_findings_attestation'"), '0');
    } finally {
      scratch.remove();
    }
  });
}
