// `make run` as an MCP client's server command, over raw pipes: stdout holds
// nothing but JSON-RPC lines (the set-up and the build write to stderr), and
// the client's closing of stdin and its SIGTERM reach the daemon. The tree is
// the one the daemon under test was built in, so the build is a warm one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { daemonBin, daemonEnv, makeScratch } from './support/daemon.mjs';
import { childrenOf, gone, ownProcess, signalOwn, waitForPids } from './support/processes.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.dirname(path.resolve(daemonBin));
const configured = existsSync(path.join(buildDir, 'build.ninja'));
const skip = configured ? false : `${buildDir} is not a configured build tree`;

let scratch;
before(() => (scratch = makeScratch('make-run')));
after(() => scratch.remove());

// A client's environment: none of a parent make's settings.
function clientEnv() {
  const env = daemonEnv(scratch);
  for (const k of ['MAKEFLAGS', 'MFLAGS', 'MAKELEVEL', 'MAKEOVERRIDES']) delete env[k];
  return env;
}

// Starts `make run` (or another command) as a client would: pipes on all
// three, stdout split into lines.
function startMakeRun({ args, cwd, env = {}, command = 'make' }) {
  const argv = command === 'make' ? [...args, `BUILD=${buildDir}`] : args;
  const child = spawn(command, argv, { env: { ...clientEnv(), ...env }, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '', waiters: [] };
  child.stdout.on('data', (d) => {
    run.stdout += d;
    for (const w of run.waiters.splice(0)) w();
  });
  child.stderr.on('data', (d) => (run.stderr += d));
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  run.send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
  // Waits for the answer line of request `id`.
  run.answer = async (id) => {
    for (;;) {
      const found = run.stdout
        .split('\n')
        .filter((l) => l !== '')
        .map((l) => JSON.parse(l))
        .find((m) => m.id === id);
      if (found) return found;
      await new Promise((resolve) => run.waiters.push(resolve));
    }
  };
  return run;
}

const initialize = {
  jsonrpc: '2.0',
  id: 'init',
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'make-run', version: '1' } },
};

const forms = [
  { name: 'make -C <repo> --no-print-directory run', args: ['-C', repo, '--no-print-directory', 'run'], cwd: () => scratch.project },
  { name: 'make run with the repository as cwd', args: ['run'], cwd: () => repo },
];

for (const form of forms) {
  test(`${form.name}: stdout holds only the daemon's JSON-RPC lines`, { skip }, async () => {
    const run = startMakeRun({ args: form.args, cwd: form.cwd() });
    run.send(initialize);
    run.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    run.send({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
    run.send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'velmora_library_list', arguments: {} } });
    run.send({ jsonrpc: '2.0', id: 3, method: 'ping' });
    run.child.stdin.end();
    const { code } = await run.exited;
    assert.equal(code, 0, run.stderr);

    assert.ok(run.stdout.endsWith('\n'), 'stdout ends on a whole line');
    const lines = run.stdout.slice(0, -1).split('\n');
    const messages = lines.map((line) => {
      assert.doesNotThrow(() => JSON.parse(line), `a line that is not JSON on stdout: ${line}`);
      return JSON.parse(line);
    });
    for (const m of messages) assert.equal(m.jsonrpc, '2.0');
    assert.deepEqual(messages.map((m) => m.id).sort(), [1, 2, 3, 'init'].sort());
    assert.equal(messages.find((m) => m.id === 1).result.tools.length, 29);
    // The build step ran, and said so on stderr.
    assert.match(run.stderr, /ninja: Entering directory/);
  });
}

test('a SIGTERM to make reaches the daemon, which ends on it', { skip }, async () => {
  const run = startMakeRun({ args: ['-C', repo, '--no-print-directory', 'run'], cwd: scratch.project });
  run.send(initialize);
  assert.ok((await run.answer('init')).result);
  run.child.kill('SIGTERM');
  const { signal } = await run.exited;
  assert.equal(signal, 'SIGTERM');
  assert.match(run.stderr, /ending on a signal signal=15/);
});

// make raises the SIGTERM it was sent once the daemon has ended, so its
// client sees it killed; scripts/run.sh as the command becomes the daemon,
// which exits 0.
test('scripts/run.sh as the command: a SIGTERM ends it with status 0', { skip }, async () => {
  const run = startMakeRun({ command: 'bash', args: [path.join(repo, 'scripts', 'run.sh'), buildDir, '2'], cwd: scratch.project });
  run.send(initialize);
  assert.ok((await run.answer('init')).result);
  run.child.kill('SIGTERM');
  const { code, signal } = await run.exited;
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, run.stderr);
  assert.match(run.stderr, /ending on a signal signal=15/);
});

// A client killed while its call waits on the ML worker closes both of its
// pipes at once: make, the daemon and the worker all end, make with status
// 0, while the worker still holds the call.
test('a client killed mid-call leaves nothing running', { skip }, async () => {
  const hold = path.join(scratch.base, 'hold-mid-call');
  const held = path.join(scratch.base, 'held-mid-call');
  writeFileSync(hold, '');
  try {
    const run = startMakeRun({
      args: ['-C', repo, '--no-print-directory', 'run'],
      cwd: scratch.project,
      env: { FAKE_UV_HOLD: hold, FAKE_UV_HELD: held },
    });
    run.send(initialize);
    assert.ok((await run.answer('init')).result);
    run.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    run.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'velmora_retrieve', arguments: { query: 'water', top_k: 3 } } });
    await until('the call to reach the worker', () => existsSync(held));
    const [daemon] = childrenOf(run.child.pid).map((pid) => ownProcess(pid, run.child.pid));
    const workers = childrenOf(daemon.pid).map((pid) => ownProcess(pid, daemon.pid));
    assert.ok(workers.length >= 1, `the daemon ${daemon.pid} has no worker`);
    run.child.stdout.destroy();
    run.child.stdin.destroy();
    const { code, signal } = await run.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, run.stderr);
    const named = [daemon, ...workers].map((p) => p.pid);
    await until(`the daemon and its workers ${named} to end`, () => [daemon, ...workers].every(gone));
    assert.ok(existsSync(hold), 'the worker still held the call');
  } finally {
    rmSync(hold, { force: true });
  }
});

// A build that never ends stands in for a first build: a `ninja` first on
// PATH that writes its pid and its child's, then waits with it.
function neverEndingBuild() {
  const bin = path.join(scratch.base, 'slow-build-bin');
  const tree = path.join(scratch.base, `slow-build-${Math.random().toString(36).slice(2)}`);
  mkdirSync(bin, { recursive: true });
  mkdirSync(tree, { recursive: true });
  writeFileSync(path.join(tree, 'build.ninja'), ''); // configured: cmake is not run
  writeFileSync(
    path.join(bin, 'ninja'),
    '#!/usr/bin/env bash\nsleep 100000 &\necho "$$ $!" > "$SLOW_BUILD_PIDS.part"\nmv "$SLOW_BUILD_PIDS.part" "$SLOW_BUILD_PIDS"\nwait\n',
  );
  chmodSync(path.join(bin, 'ninja'), 0o755);
  return { bin, tree, pids: path.join(tree, 'pids') };
}

async function until(what, condition) {
  for (let i = 0; !condition(); i++) {
    if (i > 6000) assert.fail(`gave up waiting: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const givingUp = [
  { name: 'sends make SIGTERM', act: (child) => child.kill('SIGTERM') },
  { name: 'kills make', act: (child) => child.kill('SIGKILL') },
  {
    name: 'goes away, closing its ends of the pipes',
    act: (child) => {
      child.stdout.destroy();
      child.stdin.destroy();
    },
  },
];

for (const how of givingUp) {
  test(`a client that ${how.name} during the build leaves nothing of it running`, { skip }, async () => {
    const build = neverEndingBuild();
    const env = { ...clientEnv(), PATH: `${build.bin}:${clientEnv().PATH}`, SLOW_BUILD_PIDS: build.pids };
    const child = spawn('make', ['-C', repo, '--no-print-directory', 'run', `BUILD=${build.tree}`], {
      env,
      cwd: scratch.project,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const pids = await waitForPids(build.pids, { count: 2 });
    const procs = [ownProcess(child.pid, child.pid), ...pids.map((pid) => ownProcess(pid, child.pid))];
    how.act(child);
    try {
      await until(`the build's processes ${pids} to end (stderr: ${stderr})`, () => procs.slice(1).every(gone));
      await exited;
    } finally {
      for (const proc of procs) signalOwn(proc, 'SIGKILL');
    }
    assert.equal(stdout, '');
  });
}
