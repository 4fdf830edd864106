// The processes a test started, and the files its workers name themselves in.
//
// A worker names itself by writing its pid to a file whole (a temporary
// sibling, then a rename), so a reader sees either no file or all of it. A
// reader still takes nothing on trust: a pid is a positive decimal integer,
// and a test signals only a process it has checked to descend from a child
// of its own, identified by its start time as well, so neither a half-read
// file (Number('') is 0, and kill(0) is the whole process group) nor a pid
// the system has handed to another process since can be hit.
import { readFileSync, readdirSync } from 'node:fs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The pids a file holds: `count` positive integers separated by single
// spaces, with or without one final newline; null when the file is missing,
// and an Error for any other content.
export function readPids(file, count = 1) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
  const body = text.endsWith('\n') ? text.slice(0, -1) : text;
  const words = body.split(' ');
  if (words.length !== count || !words.every((w) => /^[1-9][0-9]{0,9}$/.test(w))) {
    throw new Error(`${file} does not hold ${count} pid(s): ${JSON.stringify(text)}`);
  }
  const pids = words.map(Number);
  if (!pids.every((p) => Number.isSafeInteger(p) && p > 0 && p <= 0x3fffffff)) {
    throw new Error(`${file} holds a pid out of range: ${JSON.stringify(text)}`);
  }
  return pids;
}

// Waits for the file and returns its pids (see readPids); fails after
// `timeoutMs` or at the first content that is not what it should be.
export async function waitForPids(file, { count = 1, timeoutMs = 60_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const pids = readPids(file, count);
    if (pids) return pids;
    if (Date.now() > deadline) throw new Error(`no pid file ${file} after ${timeoutMs} ms`);
    await sleep(10);
  }
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, ..., or
// null for a process that is gone.
function statFields(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// Whether `pid` is `ancestor` or descends from it now.
export function descendsFrom(pid, ancestor) {
  for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
    if (p === ancestor) return true;
    const f = statFields(p);
    if (!f) return false;
    p = Number(f[1]);
  }
  return false;
}

// A process the test may signal: `pid`, checked now to descend from
// `ancestor` (a child the test started), with its start time, so a later
// signal reaches this process or none.
export function ownProcess(pid, ancestor) {
  if (!Number.isSafeInteger(pid) || pid <= 0) throw new Error(`not a pid: ${pid}`);
  if (!Number.isSafeInteger(ancestor) || ancestor <= 0) throw new Error(`not a pid: ${ancestor}`);
  if (!descendsFrom(pid, ancestor)) throw new Error(`process ${pid} does not descend from ${ancestor}`);
  const f = statFields(pid);
  if (!f) throw new Error(`process ${pid} is gone`);
  return { pid, started: f[19] };
}

// Whether the process has ended (a zombie nobody has reaped counts as ended,
// and so does another process that has its pid since).
export function gone(proc) {
  const f = statFields(proc.pid);
  return !f || f[0] === 'Z' || f[19] !== proc.started;
}

// Sends `signal` to the process unless it has ended.
export function signalOwn(proc, signal) {
  if (gone(proc)) return false;
  process.kill(proc.pid, signal);
  return true;
}

// The processes `pid` has started, from every one of its threads.
export function childrenOf(pid) {
  const out = [];
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const task of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) out.push(...text.split(' ').map(Number));
    } catch {
      // the thread has ended
    }
  }
  return out;
}
