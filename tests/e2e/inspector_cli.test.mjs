// One smoke run of the MCP Inspector's CLI mode against the daemon: list
// the tools, then call one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { makeScratch, daemonBin, e2eDir } from './support/daemon.mjs';

const run = promisify(execFile);
const inspector = path.join(e2eDir, 'node_modules', '@modelcontextprotocol', 'inspector', 'cli', 'build', 'cli.js');

let scratch;

before(() => {
  scratch = makeScratch('inspector');
});

after(() => scratch?.remove());

// The inspector starts the server with a minimal environment of its own;
// the daemon's settings go in through -e. Its --tool-arg values are sent
// as strings, so the call below takes no arguments.
async function inspect(...args) {
  const env = [
    `VELMORA_ROOT=${scratch.root}`,
    `VELMORA_LIBRARY=${scratch.library}`,
    `HOME=${scratch.home}`,
    `PATH=${scratch.bin}:/usr/bin:/bin`,
    'VELMORA_AUTO_UPDATE=off',
    'NO_COLOR=1',
  ].flatMap((kv) => ['-e', kv]);
  const { stdout } = await run(process.execPath, [inspector, '--cli', ...env, daemonBin, '--mcp', ...args], {
    timeout: 60_000,
    maxBuffer: 16 * 1024 * 1024,
  });
  return JSON.parse(stdout);
}

test('the inspector CLI lists the 29 tools and calls one', async () => {
  const { tools } = await inspect('--method', 'tools/list');
  assert.equal(tools.length, 29);
  assert.ok(tools.some((t) => t.name === 'velmora_library_list'));

  const result = await inspect('--method', 'tools/call', '--tool-name', 'velmora_library_list');
  assert.equal(result.isError, false);
  assert.deepEqual(JSON.parse(result.content[0].text), []);
});
