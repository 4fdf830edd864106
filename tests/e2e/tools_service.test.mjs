// update_status and report_feedback against a fake release channel and a
// fake cloud API on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeScratch, connect, callJson, callError, assertKind } from './support/daemon.mjs';
import { startFake } from './support/fake_http.mjs';

let scratch;
let release;
let cloud;

const manifest = (version) => ({
  version,
  git_sha: 'abc123',
  targets: {
    'x86_64-unknown-linux-gnu': { tarball: 'velmora.tar.gz', sig: 'velmora.tar.gz.sig', sha256: '00'.repeat(32), size: 1 },
  },
});

before(async () => {
  scratch = makeScratch('service');
  release = await startFake({ 'GET /latest.json': () => ({ json: manifest('99.0.0') }) });
  cloud = await startFake({
    'POST /api/feedback': ({ headers }) =>
      headers.authorization === 'Bearer good-key' || headers['x-api-key'] === 'good-key'
        ? { status: 201, json: { id: 'fb-1', status: 'received', github_url: 'https://example.invalid/1' } }
        : { status: 401, json: { error: 'unauthorised' } },
    '/api/heartbeat': () => ({ json: {} }),
    '/api/telemetry/event': () => ({ json: {} }),
  });
});

after(async () => {
  await release?.close();
  await cloud?.close();
  scratch?.remove();
});

test('update_status reports a newer release from the channel, and none when it is unreachable', async () => {
  let client = await connect(scratch, { VELMORA_UPDATE_URL: release.url, VELMORA_AUTO_UPDATE: 'check' });
  const status = await callJson(client, 'update_status');
  assert.deepEqual(Object.keys(status), ['current_version', 'latest_version', 'update_available', 'mode', 'target_triple']);
  assert.match(status.current_version, /^\d+\.\d+\.\d+/);
  assert.equal(status.latest_version, '99.0.0');
  assert.equal(status.update_available, true);
  assert.equal(status.mode, 'check');
  assert.equal(status.target_triple, 'x86_64-unknown-linux-gnu');
  assert.ok(release.requests.some((r) => r.path === '/latest.json'));
  await client.close();

  // A closed port: never an error, just no newer release.
  const closed = await startFake({});
  const deadUrl = closed.url;
  await closed.close();
  client = await connect(scratch, { VELMORA_UPDATE_URL: deadUrl });
  const offline = await callJson(client, 'update_status');
  assert.equal(offline.latest_version, null);
  assert.equal(offline.update_available, false);
  assert.equal(offline.mode, 'off');
  await client.close();
});

test('report_feedback sends to the cloud API and maps its refusals to kinds', async () => {
  const feedback = { kind: 'bug', title: 'Crash', body: 'It crashed', context: { step: 3 } };
  let client = await connect(scratch, { VELMORA_API_URL: cloud.url, VELMORA_API_KEY: 'good-key' });
  const receipt = await callJson(client, 'report_feedback', feedback);
  assert.equal(receipt.id, 'fb-1');
  assert.equal(receipt.status, 'received');
  assert.equal(receipt.github_url, 'https://example.invalid/1');
  const sent = cloud.requests.find((r) => r.path === '/api/feedback');
  assert.ok(sent, 'feedback reached the fake cloud');
  const body = JSON.parse(sent.body);
  assert.equal(body.kind, 'bug');
  assert.equal(body.title, 'Crash');
  assert.equal(body.context.step, 3);

  const badKind = await callError(client, 'report_feedback', { ...feedback, kind: 'rant' });
  assertKind(badKind, -32602, 'feedback_invalid_kind', /invalid kind rant/);
  assert.equal(badKind.data.supplied, 'rant');
  await client.close();

  client = await connect(scratch, { VELMORA_API_URL: cloud.url });
  assertKind(await callError(client, 'report_feedback', feedback), -32602, 'feedback_no_api_key');
  await client.close();

  client = await connect(scratch, { VELMORA_API_URL: cloud.url, VELMORA_API_KEY: 'wrong-key' });
  const refused = await callError(client, 'report_feedback', feedback);
  assert.equal(refused.code, -32602, refused.message);
  assert.match(refused.data.kind, /^feedback_/);
  await client.close();
});
