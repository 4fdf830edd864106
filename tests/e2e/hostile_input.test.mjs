// A hostile client and hostile files against the running daemon: lines
// nested far past the limit, bytes that are not UTF-8, text after the value,
// a line past the transport's cap, deep OCR lines, entry files and
// config.toml. Each is refused with its reader's error and the daemon keeps
// answering (a config.toml it cannot load ends start-up with status 1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeScratch } from './support/daemon.mjs';
import { RawDaemon as RawLines } from './support/raw_daemon.mjs';
import { writeLibrary } from './support/library.mjs';

const kLimit = 128;
const kLineCap = 64 * 1024 * 1024;
const strict = new TextDecoder('utf-8', { fatal: true });

// The raw daemon with the check every hostile line gets.
class RawDaemon extends RawLines {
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
