// The BERT encoder at bge-small's shape (hidden 384, 12 layers, 12 heads,
// intermediate 1536) with seeded random weights: sentences/s and tokens/s at
// sequence lengths 32, 128 and 512, batch 1 and 32, on one thread and on all.
// Two peers then run the same weights file on the same ids with the same
// thread counts: ONNX Runtime (onnxruntime-node's CPU provider with every
// graph optimisation, on the graph Debian's torch.onnx.export writes of
// torch_peer.py's encoder; with several threads the faster of its spinning
// and passive pool) and that encoder itself in Debian's PyTorch. The table prints ours/peer and the
// lowest cosine between our outputs and each peer's; a case slower than
// ONNX Runtime is marked "behind".
//
//   bench_bge [--benchmark_filter=...] [--no-peer] [--no-onnxruntime] [--no-torch]
// VELMORA_BENCH_PYTHON picks the python with torch (default /usr/bin/python3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_line.hpp"
#include "velmora_ml/bge/bert_model.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::ml::bge::BertConfig;
using velmora::ml::bge::BertModel;
using velmora::ml::bge::Encoding;
using velmora::ml::bge::SafeTensors;

struct Case {
  std::string name;
  std::size_t seq = 0, batch = 0, threads = 0;
  std::vector<Encoding> ids;
};

BertConfig bge_small() {
  BertConfig c;
  c.vocab_size = 30522;
  c.hidden_size = 384;
  c.num_hidden_layers = 12;
  c.num_attention_heads = 12;
  c.intermediate_size = 1536;
  c.max_position_embeddings = 512;
  c.type_vocab_size = 2;
  return c;
}

// Uniform weights with the spread a trained checkpoint has; queries and keys
// a little wider so attention is not flat.
void write_weights(const fs::path& path, const BertConfig& c) {
  std::mt19937 rng(20240611);
  nlohmann::json header = nlohmann::json::object();
  std::vector<std::pair<std::string, std::vector<float>>> tensors;
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, float spread, float center = 0) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::uniform_real_distribution<float> dist(center - spread, center + spread);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    header[name] = {{"dtype", "F32"}, {"shape", shape}};
    tensors.emplace_back(name, std::move(v));
  };
  const std::size_t H = c.hidden_size, I = c.intermediate_size;
  const float ws = std::sqrt(3.0f / static_cast<float>(H));
  add("embeddings.word_embeddings.weight", {c.vocab_size, H}, 0.1f);
  add("embeddings.position_embeddings.weight", {c.max_position_embeddings, H}, 0.05f);
  add("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H}, 0.05f);
  add("embeddings.LayerNorm.weight", {H}, 0.1f, 1.0f);
  add("embeddings.LayerNorm.bias", {H}, 0.05f);
  for (std::size_t l = 0; l < c.num_hidden_layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    add(p + "attention.self.query.weight", {H, H}, 2 * ws);
    add(p + "attention.self.query.bias", {H}, 0.05f);
    add(p + "attention.self.key.weight", {H, H}, 2 * ws);
    add(p + "attention.self.key.bias", {H}, 0.05f);
    add(p + "attention.self.value.weight", {H, H}, ws);
    add(p + "attention.self.value.bias", {H}, 0.05f);
    add(p + "attention.output.dense.weight", {H, H}, ws);
    add(p + "attention.output.dense.bias", {H}, 0.05f);
    add(p + "attention.output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.05f);
    add(p + "intermediate.dense.weight", {I, H}, ws);
    add(p + "intermediate.dense.bias", {I}, 0.05f);
    add(p + "output.dense.weight", {H, I}, std::sqrt(3.0f / static_cast<float>(I)));
    add(p + "output.dense.bias", {H}, 0.05f);
    add(p + "output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "output.LayerNorm.bias", {H}, 0.05f);
  }
  std::size_t offset = 0;
  for (auto& [name, v] : tensors) {
    header[name]["data_offsets"] = {offset, offset + v.size() * sizeof(float)};
    offset += v.size() * sizeof(float);
  }
  std::string h = header.dump();
  while (h.size() % 8 != 0) h.push_back(' ');
  std::ofstream f(path, std::ios::binary);
  std::uint64_t n = h.size();
  f.write(reinterpret_cast<const char*>(&n), 8);
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  for (auto& [name, v] : tensors) f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

std::vector<Encoding> random_ids(std::size_t batch, std::size_t seq, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> word(1000, 29999);
  std::vector<Encoding> out(batch);
  for (Encoding& e : out) {
    e.ids.push_back(101);  // [CLS]
    while (e.ids.size() + 1 < seq) e.ids.push_back(word(rng));
    e.ids.push_back(102);  // [SEP]
    e.type_ids.assign(seq, 0);
  }
  return out;
}

std::vector<std::vector<float>> unit_rows(const std::vector<float>& m, std::size_t rows, std::size_t cols) {
  std::vector<std::vector<float>> out;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<float> v(m.begin() + static_cast<std::ptrdiff_t>(r * cols),
                         m.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
    out.push_back(std::move(v));
  }
  return out;
}

// Keeps each run's time next to the console output.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;  // per batch; the benchmarks report milliseconds
};

std::string python() {
  if (const char* p = std::getenv("VELMORA_BENCH_PYTHON")) return p;
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The job file of both peers for the cases run with `threads` threads.
// Cases the filter left out are left out here too.
fs::path write_job(const fs::path& dir, const fs::path& weights, const BertConfig& c, const std::vector<Case>& cases,
                   const std::map<std::string, double>& ran, std::size_t threads) {
  nlohmann::json job = {{"weights", weights.string()},
                        {"threads", threads},
                        {"min_seconds", 1.0},
                        {"config",
                         {{"hidden_size", c.hidden_size},
                          {"num_attention_heads", c.num_attention_heads},
                          {"num_hidden_layers", c.num_hidden_layers},
                          {"layer_norm_eps", c.layer_norm_eps}}},
                        {"cases", nlohmann::json::array()}};
  for (const Case& k : cases) {
    if (k.threads != threads || !ran.contains(k.name)) continue;
    nlohmann::json ids = nlohmann::json::array();
    for (const Encoding& e : k.ids) ids.push_back(e.ids);
    job["cases"].push_back({{"name", k.name}, {"ids", ids}});
  }
  const fs::path path = dir / ("job-" + std::to_string(threads) + ".json");
  std::ofstream(path) << job.dump();
  return path;
}

std::string quote(const fs::path& p) {
  std::string s = "'";
  s += p.string();
  s += '\'';
  return s;
}

// Runs `command` (which writes `out_path`) and reads its cases by name;
// empty on failure. `version_key` names the peer's version in the output.
std::map<std::string, nlohmann::json> run_peer(const std::string& label, const std::string& command,
                                               const fs::path& out_path, const char* version_key) {
  std::fprintf(stderr, "running %s...\n", label.c_str());
  if (std::system(command.c_str()) != 0) return {};
  std::map<std::string, nlohmann::json> by_name;
  try {
    auto doc = nlohmann::json::parse(std::ifstream(out_path));
    for (auto& r : doc["cases"]) by_name[r["name"].get<std::string>()] = r;
    std::printf("%s %s\n", version_key, doc[version_key].get<std::string>().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s output unreadable: %s\n", label.c_str(), e.what());
    return {};
  }
  return by_name;
}

std::map<std::string, nlohmann::json> run_torch(const fs::path& dir, const fs::path& job, std::size_t threads) {
  const fs::path out = dir / ("torch-" + std::to_string(threads) + ".json");
  const std::string n = std::to_string(threads);
  // Spinning OpenMP workers starve each other on this kind of shared VM (a
  // softmax that takes 0.1 ms asleep takes 20 ms spinning), so the peer
  // waits passively: the fairer setting for it.
  const std::string cmd = "OMP_WAIT_POLICY=PASSIVE OPENBLAS_NUM_THREADS=" + n + " OMP_NUM_THREADS=" + n + " " +
                          quote(python()) + " " + quote(VELMORA_BGE_TORCH_PEER) + " " + quote(job) + " " + quote(out);
  return run_peer("the torch peer with " + n + " thread(s)", cmd, out, "torch");
}

std::map<std::string, nlohmann::json> run_onnxruntime(const fs::path& dir, const fs::path& model, const fs::path& job,
                                                      std::size_t threads) {
  const fs::path out = dir / ("onnxruntime-" + std::to_string(threads) + ".json");
  const std::string cmd = "node " + quote(VELMORA_BGE_ORT_PEER) + " " + quote(model) + " " + quote(job) + " " + quote(out);
  return run_peer("the ONNX Runtime peer with " + std::to_string(threads) + " thread(s)", cmd, out, "onnxruntime");
}

// The ONNX file of the same weights, written by Debian's torch.onnx.export;
// empty when torch or onnxruntime-node is missing.
fs::path export_onnx(const fs::path& dir, const fs::path& job) {
  if (!fs::exists(fs::path(VELMORA_BGE_ORT_PEER).parent_path() / "peer/node_modules/onnxruntime-node")) {
    std::printf("ONNX Runtime peer unavailable (make bench installs it into bench/bge/peer)\n");
    return {};
  }
  const fs::path model = dir / "model.onnx";
  const std::string cmd = quote(python()) + " " + quote(VELMORA_BGE_ONNX_EXPORT) + " " + quote(job) + " " +
                          quote(model) + " >&2";
  std::fprintf(stderr, "exporting the encoder to ONNX...\n");
  if (std::system(cmd.c_str()) != 0 || !fs::exists(model)) {
    std::printf("ONNX export failed (needs python3-torch); no ONNX Runtime comparison\n");
    return {};
  }
  return model;
}

// Lowest cosine between our unit rows and a peer's.
double lowest_cosine(const std::vector<std::vector<float>>& mine, const nlohmann::json& theirs) {
  double worst = 1;
  for (std::size_t r = 0; r < mine.size() && r < theirs.size(); ++r) {
    double dot = 0;
    for (std::size_t i = 0; i < mine[r].size(); ++i) dot += mine[r][i] * theirs[r][i].get<double>();
    worst = std::min(worst, dot);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool with_torch = true, with_ort = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-peer") == 0) {
      with_torch = with_ort = false;
    } else if (std::strcmp(argv[i], "--no-torch") == 0) {
      with_torch = false;
    } else if (std::strcmp(argv[i], "--no-onnxruntime") == 0) {
      with_ort = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const BertConfig config = bge_small();
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-bge-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path weights_path = dir / "model.safetensors";
  write_weights(weights_path, config);
  auto weights = SafeTensors::open(weights_path);
  if (!weights) {
    std::fprintf(stderr, "%s\n", weights.error().c_str());
    return 1;
  }
  auto built = BertModel::build(std::make_shared<const SafeTensors>(std::move(*weights)), config);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  const BertModel model = std::move(*built);

  const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Case> cases;
  for (std::size_t threads : {std::size_t{1}, all})
    for (std::size_t seq : {32, 128, 512})
      for (std::size_t batch : {1, 32}) {
        Case k;
        k.name = "encode/seq:" + std::to_string(seq) + "/batch:" + std::to_string(batch) +
                 "/threads:" + std::to_string(threads);
        k.seq = seq, k.batch = batch, k.threads = threads;
        k.ids = random_ids(batch, seq, static_cast<std::uint32_t>(seq * 100 + batch));
        cases.push_back(std::move(k));
      }

  std::map<std::string, std::vector<std::vector<float>>> ours;
  for (const Case& k : cases) {
    benchmark::RegisterBenchmark(k.name.c_str(), [&model, &k, &ours](benchmark::State& state) {
      std::vector<float> cls;
      BertModel::Workspace workspace;
      for (auto _ : state) {
        auto r = model.first_token_states(k.ids, k.threads, workspace);
        if (!r) {
          state.SkipWithError(r.error().c_str());
          return;
        }
        cls = std::move(*r);
        benchmark::DoNotOptimize(cls.data());
      }
      ours[k.name] = unit_rows(cls, k.batch, model.hidden_size());
      state.counters["sentences/s"] = benchmark::Counter(static_cast<double>(k.batch), benchmark::Counter::kIsIterationInvariantRate);
      state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(k.batch * k.seq), benchmark::Counter::kIsIterationInvariantRate);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  }
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  const std::vector<std::size_t> thread_counts = {1, all};
  std::map<std::string, nlohmann::json> ort, torch;
  fs::path onnx_model;
  for (std::size_t threads : thread_counts) {
    if (!with_ort && !with_torch) break;
    const fs::path job = write_job(dir, weights_path, config, cases, recorder.seconds, threads);
    if (with_ort && onnx_model.empty()) {
      onnx_model = export_onnx(dir, job);
      if (onnx_model.empty()) with_ort = false;
    }
    if (with_ort) ort.merge(run_onnxruntime(dir, onnx_model, job, threads));
    if (with_torch) torch.merge(run_torch(dir, job, threads));
  }
  if (torch.empty() && with_torch) std::printf("\ntorch peer unavailable (install python3-torch); no comparison\n");

  // sentences/s of a peer's case, NaN when it has none.
  auto rate = [](const std::map<std::string, nlohmann::json>& peer, const Case& k) {
    auto p = peer.find(k.name);
    return p == peer.end() ? NAN : static_cast<double>(k.batch) / p->second["seconds_per_batch"].get<double>();
  };
  auto cosine = [&](const std::map<std::string, nlohmann::json>& peer, const Case& k) {
    auto p = peer.find(k.name);
    return p == peer.end() ? NAN : lowest_cosine(ours[k.name], p->second["cls"]);
  };
  auto cell = [](double v, const char* format) {
    if (!std::isfinite(v)) return std::string("-");
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  std::printf("\n%-34s %11s %11s %8s %10s %11s %8s %10s  %s\n", "case", "ours sent/s", "ORT sent/s", "ours/ORT",
              "cos ORT", "torch sent/s", "ours/pt", "cos torch", "against ORT");
  for (const Case& k : cases) {
    auto it = recorder.seconds.find(k.name);
    if (it == recorder.seconds.end()) continue;
    const double mine = static_cast<double>(k.batch) / it->second;
    const double o = rate(ort, k), t = rate(torch, k);
    std::printf("%-34s %11.2f %11s %8s %10s %11s %8s %10s  %s\n", k.name.c_str(), mine, cell(o, "%.2f").c_str(),
                cell(mine / o, "%.2fx").c_str(), cell(cosine(ort, k), "%.7f").c_str(), cell(t, "%.2f").c_str(),
                cell(mine / t, "%.2fx").c_str(), cell(cosine(torch, k), "%.7f").c_str(),
                !std::isfinite(o) ? "-" : mine >= o ? "ahead" : "behind");
  }
  std::printf("\n");
  for (const Case& k : cases) {
    auto it = recorder.seconds.find(k.name);
    if (it == recorder.seconds.end()) continue;
    const double mine = static_cast<double>(k.batch) / it->second;
    velmora::bench::print_bench_line("bge", "BERT encoder sentences/s " + k.name, mine, rate(ort, k), "ONNX Runtime",
                                     true);
    velmora::bench::print_bench_line("bge", "BERT encoder sentences/s " + k.name, mine, rate(torch, k),
                                     "Debian PyTorch", true);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
