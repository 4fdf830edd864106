// The dense backend against its peers on the same seeded unit vectors,
// queries, ids and thread count, in one run:
//  - FAISS (Debian's build: IndexScalarQuantizer QT_4bit inside an
//    IndexIDMap2): build, queries/s at k=10 and k=50, filtered search at 1%
//    and 10% allowlists, recall@10 against exact float cosine, file size,
//    save (its file fsynced, as ours is) and load time, each with the goal
//    of 1.2x FAISS's, and for context its save without the fsync and both
//    saves on a RAM file system;
//  - USearch (npm, prebuilt with SIMD kernels, run by bench/dense/peer):
//    its exhaustive search over i8 vectors, the like-for-like peer of our
//    exhaustive scan (queries/s one at a time and batched, recall@10), and
//    its HNSW index over i8 for context (build, queries/s, recall, save,
//    load, size).
// Prints a table with ours/peer ratios.
//
//   bench_dense [n_vectors] [n_queries]      (defaults 100000 1000)
#include <faiss/IndexIDMap.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/index_io.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../bench_line.hpp"
#include "velmora_retrieval/internal/scan_kernels.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace {

using velmora::retrieval::SearchResult;
using velmora::retrieval::TurboBackend;
using faiss_idx = faiss::Index::idx_t;
constexpr std::size_t kDim = 384;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best wall time of `reps` runs of fn.
double best_of(int reps, const std::function<void()>& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

// Best wall times of `reps` runs of a and b, taken in turn (a, b, a, ...)
// so load on the machine falls on both alike. `before_a` and `before_b` run
// off the clock ahead of each.
std::pair<double, double> best_in_turn(int reps, const std::function<void()>& a, const std::function<void()>& b,
                                       const std::function<void()>& before_a = [] {},
                                       const std::function<void()>& before_b = [] {}) {
  double best_a = 1e300, best_b = 1e300;
  for (int r = 0; r < reps; ++r) {
    before_a();
    double t0 = now();
    a();
    best_a = std::min(best_a, now() - t0);
    before_b();
    t0 = now();
    b();
    best_b = std::min(best_b, now() - t0);
  }
  return {best_a, best_b};
}

// Progress on stderr with the seconds since the start, so a slow phase shows.
void phase(const char* what) {
  static const double start = now();
  std::fprintf(stderr, "[%7.1f s] %s\n", now() - start, what);
}

// Writes FAISS's file and fsyncs it: the durability our save gives.
void faiss_write_synced(const faiss::Index& index, const std::filesystem::path& path) {
  faiss::write_index(&index, path.c_str());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::perror("fsync of the FAISS file");
  if (fd >= 0) ::close(fd);
}

std::vector<float> unit_vectors(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * kDim);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
      float v = normal(rng);
      out[i * kDim + j] = v;
      s += double(v) * v;
    }
    float inv = float(1.0 / std::sqrt(s));
    for (std::size_t j = 0; j < kDim; ++j) out[i * kDim + j] *= inv;
  }
  return out;
}

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn) {
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += threads) fn(i);
    });
  for (auto& th : pool) th.join();
}

// Exact top-k rows by float cosine; `allowed` (row flags) restricts the rows.
std::vector<std::vector<std::size_t>> exact_top(const std::vector<float>& data, const std::vector<float>& queries,
                                                std::size_t k, std::size_t threads,
                                                const std::vector<const std::vector<char>*>* allowed = nullptr) {
  const std::size_t n = data.size() / kDim, nq = queries.size() / kDim;
  std::vector<std::vector<std::size_t>> out(nq);
  parallel_for(nq, threads, [&](std::size_t q) {
    const float* qv = queries.data() + q * kDim;
    std::vector<std::pair<float, std::size_t>> scored;
    scored.reserve(n);
    const std::vector<char>* allow = allowed ? (*allowed)[q] : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      if (allow && !(*allow)[i]) continue;
      const float* v = data.data() + i * kDim;
      float s = 0;
      for (std::size_t j = 0; j < kDim; ++j) s += qv[j] * v[j];
      scored.emplace_back(s, i);
    }
    std::size_t kk = std::min(k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(kk), scored.end(),
                      [](auto& a, auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < kk; ++i) out[q].push_back(scored[i].second);
  });
  return out;
}

// Recall@10: the share of each query's exact top 10 found among its first 10 results.
template <class Ids>
double recall_at_10(const std::vector<std::vector<std::size_t>>& truth, const std::vector<Ids>& got,
                    const std::vector<std::uint64_t>& row_id) {
  std::size_t hit = 0, total = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    std::unordered_set<std::uint64_t> found;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, got[q].size()); ++i)
      found.insert(static_cast<std::uint64_t>(got[q][i]));
    for (std::size_t i = 0; i < std::min<std::size_t>(10, truth[q].size()); ++i) {
      hit += found.count(row_id[truth[q][i]]);
      ++total;
    }
  }
  return total ? double(hit) / double(total) : 0;
}

constexpr const char* kFaiss = "FAISS SQ4 (Debian build)";
constexpr const char* kExact = "USearch exact i8";
constexpr const char* kHnsw = "USearch HNSW i8, expansion 64 (context)";

struct Row {
  std::string metric;
  double ours, peer;
  bool higher_is_better;
  std::string peer_name = kFaiss;
  double goal = NAN;  // the ours/peer ratio to reach, when the row has one
};

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-56s %12s %12s %10s  %s\n", "metric", "ours", "peer", "ours/peer", "peer");
  for (const auto& r : rows) {
    std::printf("%-56s %12.4g %12.4g %10.2f  %s%s\n", r.metric.c_str(), r.ours, r.peer, r.ours / r.peer,
                r.peer_name.c_str(), r.higher_is_better ? "" : "  (lower is better)");
  }
  std::printf("\n");
  for (const auto& r : rows)
    velmora::bench::print_bench_line("dense", "dense " + r.metric, r.ours, r.peer, r.peer_name, r.higher_is_better,
                                     r.goal);
}

// The USearch peer (bench/dense/peer, installed by `make bench`): a Node
// script over the same vectors, queries and ids, written to `dir`.
struct UsearchRun {
  bool ran = false;
  double exact_single_s = 0, exact_batch_s = 0, hnsw_build_s = 0, hnsw_single_s = 0, hnsw_batch_s = 0,
         hnsw_save_s = 0, hnsw_load_s = 0, hnsw_bytes = 0, single = 0;
  std::vector<std::vector<std::uint64_t>> exact_ids, hnsw_ids;
};

template <class T>
void write_raw(const std::filesystem::path& p, const std::vector<T>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

std::vector<std::vector<std::uint64_t>> read_results(const std::filesystem::path& p, std::size_t nq, std::size_t k) {
  std::vector<std::uint64_t> flat(nq * k, UINT64_MAX);
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(flat.data()), std::streamsize(flat.size() * 8));
  std::vector<std::vector<std::uint64_t>> out(nq);
  for (std::size_t q = 0; q < nq; ++q)
    for (std::size_t i = 0; i < k; ++i)
      if (flat[q * k + i] != UINT64_MAX) out[q].push_back(flat[q * k + i]);
  return out;
}

double json_number(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? NAN : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

UsearchRun run_usearch(const std::vector<float>& data, const std::vector<float>& queries,
                       const std::vector<std::uint64_t>& ids, std::size_t threads, std::size_t single) {
  UsearchRun run;
  const std::filesystem::path peer = std::filesystem::path(VELMORA_SOURCE_DIR) / "bench/dense/peer";
  if (!std::filesystem::exists(peer / "node_modules/usearch/package.json")) {
    std::printf("USearch peer skipped: bench/dense/peer has no node_modules (make bench installs it)\n");
    return run;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench_dense_usearch_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_raw(dir / "data.f32", data);
  write_raw(dir / "queries.f32", queries);
  write_raw(dir / "ids.u64", ids);
  // From its own folder: the package finds its prebuilt binary from there.
  const std::string cmd = "cd '" + peer.string() + "' && node usearch_peer.mjs '" + dir.string() + "' " +
                          std::to_string(threads) + " 10 " + std::to_string(single);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) == 0 && out.find("exact_batch_s") != std::string::npos) run.ran = true;
  }
  if (!run.ran) {
    std::printf("USearch peer failed: %s\n", out.c_str());
  } else {
    std::printf("USearch peer: %s", out.c_str());
    for (auto [field, key] : {std::pair{&run.exact_single_s, "exact_single_s"}, {&run.exact_batch_s, "exact_batch_s"},
                              {&run.hnsw_build_s, "hnsw_build_s"}, {&run.hnsw_single_s, "hnsw_single_s"},
                              {&run.hnsw_batch_s, "hnsw_batch_s"}, {&run.hnsw_save_s, "hnsw_save_s"},
                              {&run.hnsw_load_s, "hnsw_load_s"}, {&run.hnsw_bytes, "hnsw_bytes"},
                              {&run.single, "single"}})
      *field = json_number(out, key);
    const std::size_t nq = queries.size() / kDim;
    run.exact_ids = read_results(dir / "exact.u64", nq, 10);
    run.hnsw_ids = read_results(dir / "hnsw.u64", nq, 10);
  }
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t nq = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  omp_set_num_threads(int(threads));
  std::printf("dense backend vs FAISS IndexScalarQuantizer(QT_4bit) in IndexIDMap2\n");
  std::printf("%zu x %zu seeded unit vectors, %zu queries, %zu threads, kernel %s\n", n, kDim, nq, threads,
              std::string(velmora::retrieval::internal::available_kernels().back().name).c_str());

  const auto data = unit_vectors(n, 42);
  const auto queries = unit_vectors(nq, 4242);
  std::vector<std::uint64_t> ids(n);
  std::mt19937_64 id_rng(7);
  for (auto& id : ids) id = id_rng() >> 1;  // FAISS ids are signed 64-bit
  std::vector<faiss_idx> fids(ids.begin(), ids.end());
  auto query = [&](std::size_t q) { return std::span<const float>(queries).subspan(q * kDim, kDim); };

  std::vector<Row> rows;
  phase("exact top 10 of every query");
  const auto truth = exact_top(data, queries, 10, threads);
  phase("USearch peer");
  // The peer process runs first, alone, on the same files and thread count.
  const UsearchRun us = run_usearch(data, queries, ids, threads, std::min<std::size_t>(nq, 200));
  double ours_batch10 = 0, ours_single10 = 0, ours_recall10 = 0;

  phase("build");
  // Build: the best of three, each into a fresh index; the last one stays.
  std::unique_ptr<TurboBackend> ours_box;
  double ours_build = best_of(3, [&] {
    ours_box = std::make_unique<TurboBackend>(kDim, 4);
    (void)ours_box->add(ids, data);
  });
  TurboBackend& ours = *ours_box;
  std::unique_ptr<faiss::IndexScalarQuantizer> sq_box;
  std::unique_ptr<faiss::IndexIDMap2> fidx_box;
  double faiss_build = best_of(3, [&] {
    fidx_box.reset();
    sq_box = std::make_unique<faiss::IndexScalarQuantizer>(int(kDim), faiss::ScalarQuantizer::QT_4bit,
                                                           faiss::METRIC_INNER_PRODUCT);
    fidx_box = std::make_unique<faiss::IndexIDMap2>(sq_box.get());
    fidx_box->train(faiss_idx(n), data.data());
    fidx_box->add_with_ids(faiss_idx(n), data.data(), fids.data());
  });
  faiss::IndexScalarQuantizer& sq = *sq_box;
  faiss::IndexIDMap2& fidx = *fidx_box;
  rows.push_back({"build: add 100% of vectors (s)", ours_build, faiss_build, false});

  for (std::size_t k : {10u, 50u}) {
    phase(k == 10 ? "queries k=10" : "queries k=50");
    std::vector<SearchResult> got(nq);
    // Ours, throughput: one caller per thread, each search also on the shared pool.
    double t_ours = best_of(3, [&] { parallel_for(nq, threads, [&](std::size_t q) { got[q] = ours.search(query(q), k); }); });
    std::vector<std::vector<std::uint64_t>> ours_ids(nq);
    for (std::size_t q = 0; q < nq; ++q) ours_ids[q] = got[q].ids;
    // Ours, one caller: each search spread over the pool.
    double t_ours_seq = best_of(3, [&] {
      for (std::size_t q = 0; q < nq; ++q) got[q] = ours.search(query(q), k);
    });
    // FAISS: one batched call, OpenMP over the queries. Its scan has no SIMD
    // kernel and runs some 60x behind ours, so it times one call over the
    // first fifth of the queries, and its recall is of those.
    const std::size_t nq_faiss = std::max<std::size_t>(1, std::min<std::size_t>(nq, 200));
    std::vector<float> dist(nq_faiss * k);
    std::vector<faiss_idx> lab(nq_faiss * k);
    double t_faiss =
        best_of(1, [&] { fidx.search(faiss_idx(nq_faiss), queries.data(), faiss_idx(k), dist.data(), lab.data()); });
    std::vector<std::vector<faiss_idx>> faiss_ids(nq_faiss);
    for (std::size_t q = 0; q < nq_faiss; ++q) faiss_ids[q].assign(lab.begin() + std::ptrdiff_t(q * k), lab.begin() + std::ptrdiff_t((q + 1) * k));
    const std::vector<std::vector<std::size_t>> faiss_truth(truth.begin(), truth.begin() + std::ptrdiff_t(nq_faiss));
    // FAISS, one query per call (its single-query path).
    const std::size_t nq_single = std::min<std::size_t>(nq, 20);
    double t_faiss_seq = best_of(1, [&] {
      for (std::size_t q = 0; q < nq_single; ++q) fidx.search(1, queries.data() + q * kDim, faiss_idx(k), dist.data(), lab.data());
    });
    const std::string ks = "k=" + std::to_string(k);
    rows.push_back({"queries/s " + ks + " (concurrent callers | batch)", double(nq) / t_ours, double(nq_faiss) / t_faiss, true});
    rows.push_back({"queries/s " + ks + " (one query at a time)", double(nq) / t_ours_seq, double(nq_single) / t_faiss_seq, true});
    if (k == 10) {
      rows.push_back({"recall@10 vs exact cosine", recall_at_10(truth, ours_ids, ids), recall_at_10(faiss_truth, faiss_ids, ids), true});
      ours_batch10 = double(nq) / t_ours;
      ours_single10 = double(nq) / t_ours_seq;
      ours_recall10 = recall_at_10(truth, ours_ids, ids);
    }
  }

  // Like for like: USearch's exhaustive search over i8 vectors; its HNSW
  // graph (approximate) for context.
  if (us.ran) {
    rows.push_back({"queries/s k=10 (concurrent callers | batch)", ours_batch10, double(nq) / us.exact_batch_s, true, kExact});
    rows.push_back({"queries/s k=10 (one query at a time)", ours_single10, us.single / us.exact_single_s, true, kExact});
    rows.push_back({"recall@10 vs exact cosine", ours_recall10, recall_at_10(truth, us.exact_ids, ids), true, kExact});
    rows.push_back({"queries/s k=10 (concurrent callers | batch)", ours_batch10, double(nq) / us.hnsw_batch_s, true, kHnsw});
    rows.push_back({"queries/s k=10 (one query at a time)", ours_single10, us.single / us.hnsw_single_s, true, kHnsw});
    rows.push_back({"recall@10 vs exact cosine", ours_recall10, recall_at_10(truth, us.hnsw_ids, ids), true, kHnsw});
    rows.push_back({"build: add 100% of vectors (s)", ours_build, us.hnsw_build_s, false, kHnsw});
  }

  // Filtered: 10 allowlists, each serving nq/10 queries.
  for (double share : {0.01, 0.10}) {
    phase(share < 0.05 ? "filtered queries, 1%" : "filtered queries, 10%");
    const std::size_t lists = 10, per = std::max<std::size_t>(1, nq / lists);
    const std::size_t fq = lists * per;
    std::vector<std::vector<std::uint64_t>> allow(lists);
    std::vector<std::vector<char>> allowed_rows(lists, std::vector<char>(n, 0));
    std::mt19937_64 rng(99 + std::size_t(share * 1000));
    for (std::size_t l = 0; l < lists; ++l) {
      std::vector<std::size_t> rows_idx(n);
      std::iota(rows_idx.begin(), rows_idx.end(), 0);
      std::shuffle(rows_idx.begin(), rows_idx.end(), rng);
      rows_idx.resize(std::size_t(double(n) * share));
      for (std::size_t r : rows_idx) {
        allow[l].push_back(ids[r]);
        allowed_rows[l][r] = 1;
      }
    }
    std::vector<const std::vector<char>*> allowed_of(fq);
    for (std::size_t q = 0; q < fq; ++q) allowed_of[q] = &allowed_rows[q / per];
    const std::vector<float> fqueries(queries.begin(), queries.begin() + std::ptrdiff_t(fq * kDim));
    const auto ftruth = exact_top(data, fqueries, 10, threads, &allowed_of);

    std::vector<SearchResult> got(fq);
    double t_ours = best_of(3, [&] {
      parallel_for(fq, threads, [&](std::size_t q) { got[q] = ours.search_filtered(query(q), 10, allow[q / per]); });
    });
    double t_ours_seq = best_of(3, [&] {
      for (std::size_t q = 0; q < fq; ++q) got[q] = ours.search_filtered(query(q), 10, allow[q / per]);
    });
    std::vector<std::vector<std::uint64_t>> ours_ids(fq);
    for (std::size_t q = 0; q < fq; ++q) ours_ids[q] = got[q].ids;

    // FAISS 1.7.3's IndexIDMap2 refuses search parameters: translate the
    // allowed ids to positions, select on the inner index, map labels back.
    std::vector<float> dist(per * 10);
    std::vector<faiss_idx> lab(per * 10);
    std::vector<std::vector<faiss_idx>> faiss_ids(fq);
    double t_faiss = best_of(1, [&] {
      for (std::size_t l = 0; l < lists; ++l) {
        std::vector<faiss_idx> positions;
        positions.reserve(allow[l].size());
        for (auto id : allow[l]) {
          auto it = fidx.rev_map.find(faiss_idx(id));
          if (it != fidx.rev_map.end()) positions.push_back(it->second);
        }
        faiss::IDSelectorBatch sel(positions.size(), positions.data());
        faiss::SearchParameters params;
        params.sel = &sel;
        sq.search(faiss_idx(per), fqueries.data() + l * per * kDim, 10, dist.data(), lab.data(), &params);
        for (std::size_t q = 0; q < per; ++q) {
          auto& out = faiss_ids[l * per + q];
          out.clear();
          for (std::size_t i = 0; i < 10; ++i) {
            faiss_idx p = lab[q * 10 + i];
            if (p >= 0) out.push_back(fidx.id_map[std::size_t(p)]);
          }
        }
      }
    });
    const std::string ss = std::to_string(int(share * 100)) + "% allowlist";
    rows.push_back({"filtered queries/s k=10, " + ss + " (concurrent)", double(fq) / t_ours, double(fq) / t_faiss, true});
    rows.push_back({"filtered queries/s k=10, " + ss + " (one at a time)", double(fq) / t_ours_seq, double(fq) / t_faiss, true});
    rows.push_back({"filtered recall@10, " + ss, recall_at_10(ftruth, ours_ids, ids), recall_at_10(ftruth, faiss_ids, ids), true});
  }

  phase("files");
  // Files. Each save goes into a new file (the old one removed off the
  // clock, so no run pays for dropping the previous file's pages). Ours
  // writes a temporary file, fsyncs it and renames it over the old one; the
  // like-for-like FAISS row adds an fsync of its file to its save.
  const auto dir = std::filesystem::temp_directory_path() / ("bench_dense_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto ours_path = dir / "bench.tvim", faiss_path = dir / "bench.faiss";
  auto remove_ours = [&] { std::filesystem::remove(ours_path); };
  auto remove_faiss = [&] { std::filesystem::remove(faiss_path); };
  const auto [ours_save, faiss_save] = best_in_turn(
      5, [&] { (void)ours.save(ours_path); }, [&] { faiss_write_synced(fidx, faiss_path); }, remove_ours,
      remove_faiss);
  double faiss_save_unsynced = 1e300;
  for (int r = 0; r < 5; ++r) {
    std::filesystem::remove(faiss_path);
    faiss_save_unsynced = std::min(faiss_save_unsynced, best_of(1, [&] { faiss::write_index(&fidx, faiss_path.c_str()); }));
  }
  const auto [ours_load, faiss_load] = best_in_turn(
      5, [&] { auto b = TurboBackend::load(ours_path); },
      [&] { std::unique_ptr<faiss::Index> i(faiss::read_index(faiss_path.c_str())); });
  rows.push_back({"file size (MB)", double(std::filesystem::file_size(ours_path)) / 1e6,
                  double(std::filesystem::file_size(faiss_path)) / 1e6, false});
  rows.push_back({"save (s), both fsynced", ours_save, faiss_save, false, std::string(kFaiss) + " + fsync", 1.2});
  rows.push_back({"save (s), FAISS without fsync (context)", ours_save, faiss_save_unsynced, false});
  rows.push_back({"load (s)", ours_load, faiss_load, false, kFaiss, 1.2});
  // Context: on a RAM file system an fsync has no disk to wait for, which
  // shows what the write itself costs.
  if (const std::filesystem::path shm = "/dev/shm"; std::filesystem::is_directory(shm)) {
    const auto shm_dir = shm / ("bench_dense_" + std::to_string(::getpid()));
    std::error_code ec;
    if (std::filesystem::create_directories(shm_dir, ec)) {
      const auto ours_ram_path = shm_dir / "bench.tvim", faiss_ram_path = shm_dir / "bench.faiss";
      const auto [ours_ram, faiss_ram] = best_in_turn(
          5, [&] { (void)ours.save(ours_ram_path); }, [&] { faiss_write_synced(fidx, faiss_ram_path); },
          [&] { std::filesystem::remove(ours_ram_path); }, [&] { std::filesystem::remove(faiss_ram_path); });
      rows.push_back({"save (s) to RAM (/dev/shm: fsync waits for no disk, context)", ours_ram, faiss_ram, false,
                      std::string(kFaiss) + " + fsync"});
      std::filesystem::remove_all(shm_dir, ec);
    }
  }
  double fastest_build = faiss_build;
  if (us.ran) {
    rows.push_back({"file size (MB)", double(std::filesystem::file_size(ours_path)) / 1e6, us.hnsw_bytes / 1e6, false, kHnsw});
    rows.push_back({"save (s), USearch without fsync", ours_save, us.hnsw_save_s, false, kHnsw});
    rows.push_back({"load (s)", ours_load, us.hnsw_load_s, false, kHnsw});
    fastest_build = std::min(fastest_build, us.hnsw_build_s);
  }
  // Goal: build within 1.2x of the fastest peer's.
  rows.push_back({"build (s) against 1.2x the fastest peer", ours_build, 1.2 * fastest_build, false, "goal"});
  std::filesystem::remove_all(dir);

  phase("done");
  print_table(rows);
  return 0;
}
