// The USearch side of bench_dense, run by it on the same files:
//   node usearch_peer.mjs <dir> <threads> <k> <single_queries>
// <dir> holds data.f32 (n x 384), queries.f32 (nq x 384) and ids.u64 (n).
// Writes exact.u64 and hnsw.u64 (nq x k result ids, u64 max where a query
// found fewer) beside them, and prints one JSON line of timings (seconds).
//
// Exact: exhaustive cosine over i8 vectors (each vector scaled so its largest
// coordinate is 127: the finest i8 form of its direction), no index to build.
// HNSW: USearch's graph index over i8 (its own f32 -> i8 cast), for context.
// Its low recall on these vectors is the graph's own, not a misread id: the
// ids both searches give are checked by finding stored vectors by themselves
// (every one for the exact search; for the graph, which misses some, at least
// a tenth: a misread id finds none).
import { readFileSync, writeFileSync, statSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import usearch from 'usearch';

const [dir, threadsArg, kArg, singleArg] = process.argv.slice(2);
const threads = Number(threadsArg);
const k = Number(kArg);
const dim = 384;

function f32(file) {
  const b = readFileSync(join(dir, file));
  return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
}
const data = f32('data.f32');
const queries = f32('queries.f32');
const idsBuf = readFileSync(join(dir, 'ids.u64'));
const ids = new BigUint64Array(idsBuf.buffer.slice(idsBuf.byteOffset, idsBuf.byteOffset + idsBuf.byteLength));
const n = data.length / dim;
const nq = queries.length / dim;
const single = Math.min(nq, Number(singleArg));

function toI8(v) {
  const out = new Int8Array(v.length);
  for (let r = 0; r < v.length / dim; ++r) {
    let m = 0;
    for (let j = 0; j < dim; ++j) m = Math.max(m, Math.abs(v[r * dim + j]));
    const s = m > 0 ? 127 / m : 0;
    for (let j = 0; j < dim; ++j) out[r * dim + j] = Math.round(v[r * dim + j] * s);
  }
  return out;
}
const now = () => Number(process.hrtime.bigint()) / 1e9;
function best(reps, fn) {
  let b = Infinity;
  for (let r = 0; r < reps; ++r) {
    const t0 = now();
    fn();
    b = Math.min(b, now() - t0);
  }
  return b;
}
const NONE = 0xffffffffffffffffn;

const dataI8 = toI8(data);
const queriesI8 = toI8(queries);
const exactOut = new BigUint64Array(nq * k).fill(NONE);
const query = (v, q) => v.subarray(q * dim, (q + 1) * dim);

// Exact, one query per call: over all the threads, or on one when handing
// a single query to a thread pool costs it more; the better counts.
const exactSingle = Math.min(...[threads, 1].map((t) => best(3, () => {
  for (let q = 0; q < single; ++q) usearch.exactSearch(dataI8, query(queriesI8, q), dim, k, 'cos', t);
})));
// Exact, all queries in one call over the threads.
let batch;
const exactBatch = best(3, () => {
  batch = usearch.exactSearch(dataI8, queriesI8, dim, k, 'cos', threads);
});
for (let q = 0; q < nq; ++q) {
  const found = Number(batch.counts[q]);
  for (let i = 0; i < Math.min(found, k); ++i) exactOut[q * k + i] = ids[Number(batch.keys[q * k + i])];
}
writeFileSync(join(dir, 'exact.u64'), Buffer.from(exactOut.buffer));

// A spread of stored vectors as queries, and the share that find their own id first.
const probes = Math.min(n, 200);
const probeRow = (i) => Math.floor((i * n) / probes);
function selfFound(search, stored) {
  const qs = new stored.constructor(probes * dim);
  for (let i = 0; i < probes; ++i) qs.set(query(stored, probeRow(i)), i * dim);
  const got = search(qs);
  let found = 0;
  for (let i = 0; i < probes; ++i) if (got.counts[i] > 0n && got.key(i) === ids[probeRow(i)]) ++found;
  return found / probes;
}
const exactSelf = selfFound((qs) => {
  const r = usearch.exactSearch(dataI8, qs, dim, 1, 'cos', threads);
  return { counts: r.counts, key: (i) => ids[Number(r.keys[i])] };
}, dataI8);
if (exactSelf !== 1) throw new Error(`exact search found ${exactSelf} of the stored vectors by themselves`);

// HNSW over i8.
const index = new usearch.Index({
  dimensions: dim, metric: 'cos', quantization: 'i8', connectivity: 16, expansion_add: 128, expansion_search: 64,
  multi: false,
});
let t0 = now();
index.add(ids, data, threads);
const hnswBuild = now() - t0;
const hnswSingle = Math.min(...[threads, 1].map((t) => best(3, () => {
  for (let q = 0; q < single; ++q) index.search(query(queries, q), k, t);
})));
let hb;
const hnswBatch = best(3, () => {
  hb = index.search(queries, k, threads);
});
const hnswOut = new BigUint64Array(nq * k).fill(NONE);
for (let q = 0; q < nq; ++q) {
  const found = Number(hb.counts[q]);
  for (let i = 0; i < Math.min(found, k); ++i) hnswOut[q * k + i] = hb.keys[q * k + i];
}
writeFileSync(join(dir, 'hnsw.u64'), Buffer.from(hnswOut.buffer));
const hnswSelf = selfFound((qs) => {
  const r = index.search(qs, 1, threads);
  return { counts: r.counts, key: (i) => r.keys[i] };
}, data);
if (hnswSelf < 0.1) throw new Error(`HNSW found only ${hnswSelf} of the stored vectors by themselves`);
const path = join(dir, 'hnsw.usearch');
const hnswSave = best(3, () => index.save(path));
const hnswSize = statSync(path).size;
const hnswLoad = best(3, () => {
  const again = new usearch.Index({ dimensions: dim, metric: 'cos', quantization: 'i8', connectivity: 16 });
  again.load(path);
});
rmSync(path);

console.log(JSON.stringify({
  n, nq, single, threads, exact_single_s: exactSingle, exact_batch_s: exactBatch, hnsw_build_s: hnswBuild,
  hnsw_single_s: hnswSingle, hnsw_batch_s: hnswBatch, hnsw_save_s: hnswSave, hnsw_load_s: hnswLoad,
  hnsw_bytes: hnswSize, exact_self_found: exactSelf, hnsw_self_found: hnswSelf,
}));
