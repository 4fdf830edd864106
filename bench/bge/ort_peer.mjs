// ONNX Runtime peer of bench_bge: runs the encoder onnx_export.py wrote, on
// the CPU execution provider, over the cases of a torch_peer.py job file,
// one timing per request so that bench_bge's own runs can take turns with it.
//
//   node ort_peer.mjs <model.onnx> <job.json>
//
// Each line on stdin holds the index of a case in the job; the answer is one
// line of JSON on stdout: {"seconds_per_batch", "iterations", "spinning"}
// and, the first time a case is asked for, "cls" (the unit-length
// first-token vectors). A timing repeats the case until the job's
// "min_seconds" have passed; the first request for a case is preceded by a
// warm-up run unless that run itself took "long_run" seconds or more.
// onnxruntime-node comes from bench/bge/peer/node_modules (make bench).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('./peer/', import.meta.url));
const ort = require('onnxruntime-node');

const [modelPath, jobPath] = process.argv.slice(2);
const job = JSON.parse(readFileSync(jobPath, 'utf8'));
// With several threads the peer runs twice, its pool spinning (the
// default) and waiting passively, and keeps the faster: which one wins
// depends on what else the machine runs.
const sessions = [];
for (const spinning of job.threads > 1 ? [true, false] : [true]) {
  sessions.push({
    spinning,
    session: await ort.InferenceSession.create(modelPath, {
      executionProviders: ['cpu'],
      graphOptimizationLevel: 'all',
      executionMode: 'sequential',
      intraOpNumThreads: job.threads,
      interOpNumThreads: 1,
      extra: { session: { intra_op: { allow_spinning: spinning ? '1' : '0' } } },
    }),
  });
}

async function time(session, feeds) {
  let iterations = 0, elapsed = 0;
  const start = performance.now();
  do {
    await session.run(feeds);
    ++iterations;
    elapsed = (performance.now() - start) / 1e3;
  } while (elapsed < job.min_seconds);
  return { seconds: elapsed / iterations, iterations };
}

function feedsOf(c) {
  const batch = c.ids.length, seq = c.ids[0].length;
  const ids = new BigInt64Array(batch * seq);
  c.ids.forEach((row, b) => row.forEach((id, t) => { ids[b * seq + t] = BigInt(id); }));
  return {
    input_ids: new ort.Tensor('int64', ids, [batch, seq]),
    token_type_ids: new ort.Tensor('int64', new BigInt64Array(batch * seq), [batch, seq]),
    attention_mask: new ort.Tensor('int64', new BigInt64Array(batch * seq).fill(1n), [batch, seq]),
  };
}

const seen = new Map();  // case index -> the timing its warm-up gave, if long
for await (const line of createInterface({ input: process.stdin })) {
  const index = Number(line.trim());
  const c = job.cases[index];
  const feeds = feedsOf(c);
  const answer = {};
  let pending = null;
  if (!seen.has(index)) {
    const t0 = performance.now();
    const first = (await sessions[0].session.run(feeds)).cls;
    const took = (performance.now() - t0) / 1e3;
    const hidden = first.dims[1], batch = c.ids.length;
    answer.cls = [];
    for (let b = 0; b < batch; ++b) answer.cls.push(Array.from(first.data.subarray(b * hidden, (b + 1) * hidden)));
    if (took >= job.long_run) pending = { seconds: took, iterations: 1, spinning: sessions[0].spinning };
    for (const { session } of sessions.slice(1)) await session.run(feeds);  // warm-up of the others
    seen.set(index, true);
  }
  let best = null;
  for (const { spinning, session } of sessions) {
    if (pending && spinning === pending.spinning) {
      best = best === null || pending.seconds < best.seconds ? pending : best;
      continue;
    }
    const t = await time(session, feeds);
    if (best === null || t.seconds < best.seconds) best = { ...t, spinning };
  }
  answer.seconds_per_batch = best.seconds;
  answer.iterations = best.iterations;
  answer.spinning = best.spinning;
  process.stdout.write(JSON.stringify(answer) + '\n');
}
