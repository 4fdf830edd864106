// The files a worker names itself in, and what a test takes from them. A
// pid read from a half-written file is 0, and kill(0) ends the whole process
// group of the test run, so the stand-in writes its files whole and the
// readers refuse anything but the pids they expect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ownProcess, readPids } from './support/processes.mjs';

const standIn = fileURLToPath(new URL('../../scripts/ml-worker-standin/uv', import.meta.url));

function withDir(body) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-pid-files-'));
  return Promise.resolve(body(dir)).finally(() => rmSync(dir, { recursive: true, force: true }));
}

test('the stand-in and a reader racing over a thousand rounds: every read is its whole pid', async () =>
  withDir(async (dir) => {
    const hung = path.join(dir, 'hung');
    const held = path.join(dir, 'held');
    const hold = path.join(dir, 'hold');
    writeFileSync(hold, '');
    const child = spawn(process.execPath, [standIn], {
      env: { ...process.env, FAKE_UV_HUNG: hung, FAKE_UV_HOLD: hold, FAKE_UV_HELD: held },
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    try {
      const send = (message) => new Promise((resolve) => child.stdin.write(JSON.stringify(message) + '\n', resolve));
      let reads = 0;
      for (let round = 0; round < 1000; round++) {
        rmSync(hung, { force: true });
        // A held request adds its method to `held`; a hung one, read after
        // it, writes the pid.
        await send({ id: 2 * round, method: 'score_nli', params: { pairs: [] } });
        await send({ id: 2 * round + 1, method: 'embed_text', params: { texts: ['hang forever'] } });
        for (let spins = 0; ; spins++) {
          let text;
          try {
            text = readFileSync(hung, 'utf8');
          } catch (e) {
            if (e.code !== 'ENOENT') throw e;
            // Read as fast as the file can change, giving the loop a turn now and then.
            if (spins % 2000 === 1999) await new Promise((resolve) => setImmediate(resolve));
            continue;
          }
          reads++;
          assert.match(text, new RegExp(`^${child.pid}\n?$`), `round ${round}: ${JSON.stringify(text)}`);
          break;
        }
        assert.equal(readFileSync(held, 'utf8'), 'score_nli\n'.repeat(round + 1), `round ${round}`);
      }
      assert.equal(reads, 1000);
      assert.deepEqual(readPids(hung), [child.pid]);
      assert.deepEqual(ownProcess(child.pid, child.pid).pid, child.pid);
    } finally {
      child.stdin.end();
      rmSync(hold, { force: true });
      await exited;
    }
  }));

test('a pid file is taken only when it holds the pids asked for', () =>
  withDir((dir) => {
    const file = path.join(dir, 'pid');
    assert.equal(readPids(file), null, 'no file yet');
    for (const row of [
      { text: '4242\n', pids: [4242] },
      { text: '4242', pids: [4242] },
      { text: '17 4242\n', count: 2, pids: [17, 4242] },
      { text: '' },
      { text: '\n' },
      { text: '0\n' },
      { text: '-1\n' },
      { text: '007\n' },
      { text: '42x\n' },
      { text: ' 42\n' },
      { text: '42\n\n' },
      { text: '42 43\n' },
      { text: '42\n', count: 2 },
      { text: '99999999999\n' },
      { text: '1e3\n' },
    ]) {
      writeFileSync(file, row.text);
      const read = () => readPids(file, row.count ?? 1);
      if (row.pids) assert.deepEqual(read(), row.pids, JSON.stringify(row.text));
      else assert.throws(read, /does not hold|out of range/, JSON.stringify(row.text));
    }
  }));

test('only a process that descends from a child of the test is taken as its own', async () => {
  const child = spawn('sleep', ['30'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    assert.equal(ownProcess(child.pid, child.pid).pid, child.pid);
    for (const [pid, ancestor] of [
      [process.pid, child.pid], // the test itself is no child of its child
      [process.ppid, process.pid],
      [0, child.pid],
      [-1, child.pid],
      [child.pid, 0],
      [Number(''), child.pid],
      [Number.NaN, child.pid],
    ]) {
      assert.throws(() => ownProcess(pid, ancestor), /not a pid|does not descend|is gone/, `${pid} under ${ancestor}`);
    }
  } finally {
    child.kill('SIGKILL');
    await exited;
  }
});
