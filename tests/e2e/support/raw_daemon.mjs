// The daemon over raw pipes: bytes go in as given, answers come back as the
// exact bytes of each line, and closing is the end of stdin alone.
import { spawn } from 'node:child_process';
import { daemonBin, daemonEnv } from './daemon.mjs';

const strict = new TextDecoder('utf-8', { fatal: true });

export class RawDaemon {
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
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    });
    await this.next((m) => m.id === 'init');
    await this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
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
