// ONNX Runtime peer of bench_bge: runs the encoder onnx_export.py wrote, on
// the CPU execution provider, over the cases of a torch_peer.py job file.
//
//   node ort_peer.mjs <model.onnx> <job.json> <result.json>
//
// The result has torch_peer.py's form, with "onnxruntime" for the version
// and, per case, whether the faster run had the pool spinning.
// onnxruntime-node comes from bench/bge/peer/node_modules (make bench).
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('./peer/', import.meta.url));
const ort = require('onnxruntime-node');

const [modelPath, jobPath, outPath] = process.argv.slice(2);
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
  await session.run(feeds);  // warm-up
  let iterations = 0, elapsed = 0;
  const start = performance.now();
  for (;;) {
    await session.run(feeds);
    ++iterations;
    elapsed = (performance.now() - start) / 1e3;
    if (elapsed >= job.min_seconds && iterations >= 2) break;
  }
  return { seconds: elapsed / iterations, iterations };
}

const out = { onnxruntime: ort.env.versions.node ?? 'unknown', cases: [] };
for (const c of job.cases) {
  const batch = c.ids.length, seq = c.ids[0].length;
  const ids = new BigInt64Array(batch * seq);
  c.ids.forEach((row, b) => row.forEach((id, t) => { ids[b * seq + t] = BigInt(id); }));
  const feeds = {
    input_ids: new ort.Tensor('int64', ids, [batch, seq]),
    token_type_ids: new ort.Tensor('int64', new BigInt64Array(batch * seq), [batch, seq]),
    attention_mask: new ort.Tensor('int64', new BigInt64Array(batch * seq).fill(1n), [batch, seq]),
  };
  const first = (await sessions[0].session.run(feeds)).cls;
  let best = null;
  for (const { spinning, session } of sessions) {
    const t = await time(session, feeds);
    if (best === null || t.seconds < best.seconds) best = { ...t, spinning };
  }
  const hidden = first.dims[1];
  const cls = [];
  for (let b = 0; b < batch; ++b) cls.push(Array.from(first.data.subarray(b * hidden, (b + 1) * hidden)));
  out.cases.push({ name: c.name, seconds_per_batch: best.seconds, iterations: best.iterations, spinning: best.spinning, cls });
}
writeFileSync(outPath, JSON.stringify(out));
