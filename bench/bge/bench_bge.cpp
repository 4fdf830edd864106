// The BERT encoder at bge-small's shape (hidden 384, 12 layers, 12 heads,
// intermediate 1536) with seeded random weights: sentences/s at sequence
// lengths 32, 128 and 512, batch 1 and 32, on one thread and on all.
// Two peers run the same weights file on the same ids with the same thread
// counts:
//  - ONNX Runtime, the like-for-like peer (onnxruntime-node's CPU provider
//    with every graph optimisation, on the graph Debian's torch.onnx.export
//    writes of torch_peer.py's encoder; with several threads the faster of
//    its spinning and passive pool). Per case ours and it take turns, five
//    timings each, so load on the machine falls on both alike; the table
//    prints the ratio of the medians and the range of the runs' ratios.
//  - that encoder itself in Debian's PyTorch, for context: one short timing,
//    only on the cases ours runs in at most 0.1 s a batch.
// The table also prints the lowest cosine between our outputs and each
// peer's; a case slower than ONNX Runtime is marked "behind".
//
//   bench_bge [--filter=REGEX] [--no-peer] [--no-onnxruntime] [--no-torch]
// VELMORA_BENCH_PYTHON picks the python with torch (default /usr/bin/python3).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_line.hpp"
#include "../bench_stats.hpp"
#include "../random_bge.hpp"
#include "velmora_ml/bge/bert_model.hpp"

namespace {

using velmora::bench::median;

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

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A run longer than this needs no warm-up before it is timed: what a first
// run pays once (buffers, page faults) is lost in it.
constexpr double kLongRun = 1.0;
// Each timing repeats a case until this much time has passed (one run at least).
constexpr double kMinSeconds = 0.25;
constexpr int kRounds = 5;
// PyTorch, the context peer, runs a case only where ours takes at most this
// long a batch: it is some 40x behind at one thread and sequence 512, where a
// single batch would take minutes.
constexpr double kTorchMaxOurs = 0.1;

// Seconds per batch of ours on case k: runs until kMinSeconds have passed.
double time_ours(const BertModel& model, const Case& k, BertModel::Workspace& ws, std::vector<float>& cls) {
  int runs = 0;
  const double t0 = now();
  double elapsed = 0;
  do {
    auto r = model.first_token_states(k.ids, k.threads, ws);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", k.name.c_str(), r.error().c_str());
      std::exit(1);
    }
    cls = std::move(*r);
    ++runs;
    elapsed = now() - t0;
  } while (elapsed < kMinSeconds);
  return elapsed / runs;
}

std::string python() {
  if (const char* p = std::getenv("VELMORA_BENCH_PYTHON")) return p;
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The job file of the peers for `cases`.
fs::path write_job(const fs::path& dir, const std::string& name, const fs::path& weights, const BertConfig& c,
                   const std::vector<const Case*>& cases, std::size_t threads, double min_seconds) {
  nlohmann::json job = {{"weights", weights.string()},
                        {"threads", threads},
                        {"min_seconds", min_seconds},
                        {"long_run", kLongRun},
                        {"config",
                         {{"hidden_size", c.hidden_size},
                          {"num_attention_heads", c.num_attention_heads},
                          {"num_hidden_layers", c.num_hidden_layers},
                          {"layer_norm_eps", c.layer_norm_eps}}},
                        {"cases", nlohmann::json::array()}};
  for (const Case* k : cases) {
    nlohmann::json ids = nlohmann::json::array();
    for (const Encoding& e : k->ids) ids.push_back(e.ids);
    job["cases"].push_back({{"name", k->name}, {"ids", ids}});
  }
  const fs::path path = dir / (name + ".json");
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

// The ONNX Runtime peer as a process that times one case per request, so
// its runs and ours take turns: a line with the case's index in, a line of
// JSON out.
class OrtPeer {
 public:
  OrtPeer(const fs::path& model, const fs::path& job) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[0]), ::close(to[1]), ::close(from[0]), ::close(from[1]);
      const std::string peer = VELMORA_BGE_ORT_PEER, m = model.string(), j = job.string();
      ::execlp("node", "node", peer.c_str(), m.c_str(), j.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]), ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
  }
  ~OrtPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The peer's answer for case `index` of its job, or null when it failed.
  nlohmann::json time(std::size_t index) {
    if (!in_ || !out_ || std::fprintf(in_, "%zu\n", index) < 0 || std::fflush(in_) != 0) return nullptr;
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    try {
      return nlohmann::json::parse(line);
    } catch (const std::exception&) {
      std::fprintf(stderr, "the ONNX Runtime peer gave no answer for case %zu\n", index);
      return nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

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
  bool with_torch = true, with_ort = true;
  std::optional<std::regex> filter;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-peer") == 0) {
      with_torch = with_ort = false;
    } else if (std::strcmp(argv[i], "--no-torch") == 0) {
      with_torch = false;
    } else if (std::strcmp(argv[i], "--no-onnxruntime") == 0) {
      with_ort = false;
    } else if (std::strncmp(argv[i], "--filter=", 9) == 0) {
      filter.emplace(argv[i] + 9);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const BertConfig config = bge_small();
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-bge-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path weights_path = dir / "model.safetensors";
  velmora::bench::write_random_bge_weights(weights_path);
  auto weights = SafeTensors::open(weights_path);
  if (!weights) {
    std::fprintf(stderr, "%s\n", weights.error().c_str());
    return 1;
  }
  auto built = BertModel::build(*weights, config);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  const BertModel model = std::move(*built);

  const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
  const std::vector<std::size_t> thread_counts = {1, all};
  std::vector<Case> cases;
  for (std::size_t threads : thread_counts)
    for (std::size_t seq : {32, 128, 512})
      for (std::size_t batch : {1, 32}) {
        Case k;
        k.name = "encode/seq:" + std::to_string(seq) + "/batch:" + std::to_string(batch) +
                 "/threads:" + std::to_string(threads);
        if (filter && !std::regex_search(k.name, *filter)) continue;
        k.seq = seq, k.batch = batch, k.threads = threads;
        k.ids = random_ids(batch, seq, static_cast<std::uint32_t>(seq * 100 + batch));
        cases.push_back(std::move(k));
      }

  fs::path onnx_model;
  if (with_ort && !cases.empty()) {
    onnx_model = export_onnx(dir, write_job(dir, "export", weights_path, config, {}, 1, 0));
    with_ort = !onnx_model.empty();
  }

  // Per case: ours and ONNX Runtime take turns, kRounds timings each; the
  // ratio is of the medians, the spread the range of the rounds' ratios.
  struct Result {
    std::vector<double> ours, ort;  // seconds per batch, one per round
    std::vector<std::vector<float>> cls;
    nlohmann::json ort_cls;
  };
  std::map<std::string, Result> results;
  for (std::size_t threads : thread_counts) {
    std::vector<const Case*> mine;
    for (const Case& k : cases)
      if (k.threads == threads) mine.push_back(&k);
    if (mine.empty()) continue;
    std::unique_ptr<OrtPeer> ort;
    if (with_ort) {
      std::fprintf(stderr, "starting the ONNX Runtime peer with %zu thread(s)...\n", threads);
      ort = std::make_unique<OrtPeer>(onnx_model, write_job(dir, "ort-" + std::to_string(threads), weights_path,
                                                            config, mine, threads, kMinSeconds));
    }
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const Case& k = *mine[i];
      Result& res = results[k.name];
      BertModel::Workspace ws;
      std::vector<float> cls;
      const double first = time_ours(model, k, ws, cls);  // a warm-up, unless long
      if (first >= kLongRun) res.ours.push_back(first);
      for (int r = 0; r < kRounds; ++r) {
        if (static_cast<int>(res.ours.size()) <= r) res.ours.push_back(time_ours(model, k, ws, cls));
        if (!ort) continue;
        nlohmann::json answer = ort->time(i);
        if (answer.is_null()) {
          ort.reset();
          continue;
        }
        res.ort.push_back(answer["seconds_per_batch"].get<double>());
        if (answer.contains("cls")) res.ort_cls = answer["cls"];
      }
      res.cls = unit_rows(cls, k.batch, model.hidden_size());
      const double o = median(res.ours);
      std::printf("%-34s ours %9.2f sent/s", k.name.c_str(), static_cast<double>(k.batch) / o);
      if (!res.ort.empty()) std::printf("  ONNX Runtime %9.2f sent/s", static_cast<double>(k.batch) / median(res.ort));
      std::printf("\n");
    }
  }

  // PyTorch: one short timing, on the cases ours runs quickly.
  std::map<std::string, nlohmann::json> torch;
  if (with_torch) {
    for (std::size_t threads : thread_counts) {
      std::vector<const Case*> quick;
      for (const Case& k : cases)
        if (k.threads == threads && median(results[k.name].ours) <= kTorchMaxOurs) quick.push_back(&k);
      if (quick.empty()) continue;
      torch.merge(run_torch(dir, write_job(dir, "torch-job-" + std::to_string(threads), weights_path, config, quick,
                                           threads, 0),
                            threads));
    }
    if (torch.empty()) std::printf("\ntorch peer unavailable (install python3-torch) or no case quick enough\n");
  }

  auto cell = [](double v, const char* format) {
    if (!std::isfinite(v)) return std::string("-");
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  std::printf("\nmedian of %d runs each, ours and ONNX Runtime in turn; spread: lowest-highest ours/ORT of the runs\n",
              kRounds);
  std::printf("%-34s %11s %11s %8s %13s %10s %11s %8s %10s  %s\n", "case", "ours sent/s", "ORT sent/s", "ours/ORT",
              "spread", "cos ORT", "torch sent/s", "ours/pt", "cos torch", "against ORT");
  struct Line {
    std::string metric;
    double ours, ort, torch;
  };
  std::vector<Line> lines;
  for (const Case& k : cases) {
    const Result& res = results[k.name];
    const double b = static_cast<double>(k.batch);
    const double mine = b / median(res.ours);
    const double o = res.ort.empty() ? NAN : b / median(res.ort);
    double lo = NAN, hi = NAN;
    for (std::size_t r = 0; r < res.ort.size() && r < res.ours.size(); ++r) {
      const double q = res.ort[r] / res.ours[r];
      lo = std::isnan(lo) ? q : std::min(lo, q);
      hi = std::isnan(hi) ? q : std::max(hi, q);
    }
    auto t = torch.find(k.name);
    const double pt = t == torch.end() ? NAN : b / t->second["seconds_per_batch"].get<double>();
    const double cos_ort = res.ort_cls.is_null() ? NAN : lowest_cosine(res.cls, res.ort_cls);
    const double cos_pt = t == torch.end() ? NAN : lowest_cosine(res.cls, t->second["cls"]);
    const std::string spread = std::isfinite(lo) ? cell(lo, "%.2f") + "-" + cell(hi, "%.2fx") : "-";
    std::printf("%-34s %11.2f %11s %8s %13s %10s %11s %8s %10s  %s\n", k.name.c_str(), mine, cell(o, "%.2f").c_str(),
                cell(mine / o, "%.2fx").c_str(), spread.c_str(), cell(cos_ort, "%.7f").c_str(),
                cell(pt, "%.2f").c_str(), cell(mine / pt, "%.2fx").c_str(), cell(cos_pt, "%.7f").c_str(),
                !std::isfinite(o) ? "-" : mine >= o ? "ahead" : "behind");
    lines.push_back({"BERT encoder sentences/s " + k.name, mine, o, pt});
  }
  std::printf("\n");
  for (const Line& l : lines) {
    velmora::bench::print_bench_line("bge", l.metric, l.ours, l.ort, "ONNX Runtime (median of 5 in turn)", true, 1.0);
    velmora::bench::print_bench_line("bge", l.metric, l.ours, l.torch, "Debian PyTorch (one timing)", true);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
