// A hostile client and hostile files against the running daemon: lines
// nested far past the limit, bytes that are not UTF-8, text after the value,
// a line past the transport's cap, deep OCR lines, entry files and
// config.toml. Each is refused with its reader's error and the daemon keeps
// answering (a config.toml it cannot load ends start-up with status 1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeScratch, daemonEnv, daemonBin } from './support/daemon.mjs';
import { writeLibrary } from './support/library.mjs';

const kLimit = 128;
const kLineCap = 64 * 1024 * 1024;
const strict = new TextDecoder('utf-8', { fatal: true });

// The daemon over raw lines: bytes go in as given, answers come back as the
// exact bytes of each line.
class RawDaemon {
  constructor(scratch, extraEnv = {}) {
    this.child = spawn(daemonBin, ['--mcp'], {
      env: daemonEnv(scratch, extraEnv),
      cwd: scratch.project,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    let pending = Buffer.alloc(0);
    this.child.stdout.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      let nl;
      while ((nl = pending.indexOf(0x0a)) >= 0) {
        this.lines.push(pending.subarray(0, nl));
        pending = pending.subarray(nl + 1);
      }
      this.wake();
    });
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  write(bytes) {
    return new Promise((resolve, reject) => this.child.stdin.write(bytes, (e) => (e ? reject(e) : resolve())));
  }
  send(message) {
    return this.write(JSON.stringify(message) + '\n');
  }
  // The first answer line from index `from` on that satisfies `match`.
  async next(match, from = 0) {
    for (;;) {
      for (let i = from; i < this.lines.length; i++) {
        const text = strict.decode(this.lines[i]); // throws on bytes that are not UTF-8
        const message = JSON.parse(text);
        if (match(message)) return { message, index: i };
      }
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }
  async handshake() {
    await this.send({
      jsonrpc: '2.0',
      id: 'init',
      method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'hostile', version: '1' } },
    });
    await this.next((m) => m.id === 'init');
    await this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  }
  // A hostile line, then a ping: the line's answer is a parse error with id
  // null, and the ping is answered after it.
  async refusedThenPing(bytes, pingId) {
    const from = this.lines.length;
    await this.write(bytes);
    await this.write('\n');
    const refused = await this.next((m) => m.id === null, from);
    await this.send({ jsonrpc: '2.0', id: pingId, method: 'ping' });
    const pong = await this.next((m) => m.id === pingId, refused.index + 1);
    assert.deepEqual(pong.message.result, {});
    return refused.message;
  }
  async call(id, name, args) {
    await this.send({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
    return (await this.next((m) => m.id === id)).message;
  }
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const nestedObjects = (depth) => '{"a":'.repeat(depth) + '1' + '}'.repeat(depth);
const pingWith = (value) => `{"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":${value}}}`;

let scratch;

before(() => {
  scratch = makeScratch('hostile');
  writeLibrary(scratch.library);
});

after(() => scratch?.remove());

test('request lines nested past the limit, not UTF-8 or with text after the value are parse errors', async () => {
  const d = new RawDaemon(scratch, { VELMORA_FAKE_EMBEDDER: '1' });
  await d.handshake();
  const rows = [];
  for (const times of [10, 100, 1000]) {
    rows.push([`arrays x${times}`, Buffer.from(pingWith(nested(kLimit * times)))]);
    rows.push([`objects x${times}`, Buffer.from(pingWith(nestedObjects(kLimit * times)))]);
    rows.push([`unclosed x${times}`, Buffer.from(pingWith('['.repeat(kLimit * times)))]);
  }
  rows.push([
    'invalid UTF-8 in a string',
    Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"s":"'), Buffer.from([0xff, 0xfe, 0x80]), Buffer.from('"}}')]),
  ]);
  rows.push(['NUL and text after a ping', Buffer.from('{"jsonrpc":"2.0","id":7,"method":"ping"}\u0000more')]);
  rows.push(['a second value after a ping', Buffer.from('{"jsonrpc":"2.0","id":7,"method":"ping"} {"x":1}')]);
  let pingId = 100;
  for (const [name, bytes] of rows) {
    const refused = await d.refusedThenPing(bytes, pingId++);
    assert.equal(refused.error.code, -32700, name);
    assert.match(refused.error.message, /^Parse error: /, name);
  }
  // A ping with id 7 was never answered: each of those lines was refused whole.
  assert.equal(
    d.lines.filter((l) => JSON.parse(strict.decode(l)).id === 7).length,
    0,
  );
  assert.equal(await d.close(), 0);
});

test('a line past the cap is refused without ending the connection', async () => {
  const d = new RawDaemon(scratch, { VELMORA_FAKE_EMBEDDER: '1' });
  await d.handshake();
  const huge = Buffer.concat([
    Buffer.from('{"jsonrpc":"2.0","id":9,"method":"ping","params":{"s":"'),
    Buffer.alloc(kLineCap + 1024, 'x'),
    Buffer.from('"}}'),
  ]);
  const refused = await d.refusedThenPing(huge, 'after');
  assert.equal(refused.error.code, -32700);
  assert.match(refused.error.message, /^Parse error: line longer than 67108864 bytes/);
  assert.equal(d.lines.filter((l) => JSON.parse(strict.decode(l)).id === 9).length, 0);
  assert.equal(await d.close(), 0);
});

test('deep OCR lines and entry files are the tools\' own errors and the daemon goes on', async () => {
  const library = path.join(scratch.base, 'deep-library');
  mkdirSync(path.join(library, 'entries'), { recursive: true });
  mkdirSync(path.join(library, 'ocr'), { recursive: true });
  writeLibrary(library);
  writeFileSync(
    path.join(library, 'ocr', 'smith-2021-boi.jsonl'),
    ['header', '{"page":0,"blocks":[]}', `{"page":1,"blocks":[{"kind":"text","n":${nested(60000)}}]}`].join('\n') + '\n',
  );
  writeFileSync(path.join(library, 'entries', 'deep-2020-key.toml'), 'a' + '.a'.repeat(59999) + ' = 1\n');
  const d = new RawDaemon(scratch, { VELMORA_FAKE_EMBEDDER: '1', VELMORA_LIBRARY: library });
  await d.handshake();

  const ocr = await d.call(1, 'velmora_library_ocr_blocks', { key: 'smith-2021-boi' });
  assert.equal(ocr.error?.code, -32603, JSON.stringify(ocr).slice(0, 300));
  assert.deepEqual(ocr.error.data, { key: 'smith-2021-boi', kind: 'ocr_parse_failure', line: 2 });
  assert.match(ocr.error.message, /^ocr parse line 2: nesting deeper than 128 levels/);

  const list = await d.call(2, 'velmora_library_list', {});
  assert.equal(list.error?.code, -32603, JSON.stringify(list).slice(0, 300));
  assert.match(list.error.message, /^read deep-2020-key: TOML parse error in .*deep-2020-key\.toml: nesting deeper than 128 levels/);

  const good = await d.call(3, 'velmora_library_ocr_blocks', { key: 'smith-2020-gra' });
  assert.equal(good.result?.isError, false, JSON.stringify(good).slice(0, 300));
  await d.send({ jsonrpc: '2.0', id: 4, method: 'ping' });
  assert.deepEqual((await d.next((m) => m.id === 4)).message.result, {});
  assert.equal(await d.close(), 0);
});

test('a config.toml nested past the limit fails start-up with status 1', async () => {
  const config = path.join(scratch.base, 'deep-config.toml');
  for (const [name, text] of [
    ['dotted key', 'a' + '.a'.repeat(kLimit * 100) + ' = 1\n'],
    ['table header', '[' + 'a' + '.a'.repeat(kLimit * 100) + ']\n'],
    ['arrays', 'x = ' + nested(kLimit * 10) + '\n'],
  ]) {
    writeFileSync(config, text);
    const d = new RawDaemon(scratch, { VELMORA_CONFIG: config });
    d.child.stdin.end();
    assert.equal(await d.exited, 1, `${name}: ${d.stderr}`);
    assert.match(d.stderr, /init cite runtime: TOML parse error in .*deep-config\.toml: nesting deeper than 128 levels/, name);
  }
});
