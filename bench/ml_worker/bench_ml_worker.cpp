// embed_text through the scripted worker: latency per request and vectors
// per second for batches of 1, 32 and 256 texts; and the daemon-side cost
// alone (request line out, reply checked and decoded) for the same batches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "velmora_ml/internal/ml_wire.hpp"
#include "velmora_ml/ml_handle.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::ml::MlHandle;

std::vector<std::string> texts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("a sentence of ordinary length, number " + std::to_string(i));
  return out;
}

// The reply the scripted worker sends in its bench mode.
std::string reply_line(std::uint64_t id, std::size_t n) {
  nlohmann::json vectors = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> v(384);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::sin(static_cast<double>(i * 384 + k) * 12.9898) * 0.1;
    vectors.push_back(std::move(v));
  }
  const nlohmann::json reply{{"id", id}, {"result", {{"embeddings", vectors}, {"model", "fake-minilm"}, {"dim", 384}}}};
  return reply.dump() + "\n";
}

struct Worker {
  fs::path dir;
  std::unique_ptr<MlHandle> handle;
  Worker() {
    char tmpl[] = "/tmp/velmora-bench-ml-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "scenario") << "bench\n";
    auto cmd = velmora::ml::ml_worker_command(dir);
    cmd.program = VELMORA_BENCH_FAKE_UV;
    handle = std::make_unique<MlHandle>(dir, cmd);
  }
  ~Worker() {
    handle.reset();
    fs::remove_all(dir);
  }
};

Worker& worker() {
  static Worker w;
  return w;
}

void BM_EmbedRoundTrip(benchmark::State& state) {
  const auto batch = texts(static_cast<std::size_t>(state.range(0)));
  auto& ml = *worker().handle;
  if (!ml.embed_text(batch)) {  // start the worker and fill its reply cache
    state.SkipWithError("worker did not answer");
    return;
  }
  // requests.log grows by one line per request; keep it from skewing the run.
  fs::remove(worker().dir / "requests.log");
  for (auto _ : state) {
    auto r = ml.embed_text(batch);
    if (!r || r->size() != batch.size()) {
      state.SkipWithError("embed_text failed");
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // vectors/s
}
BENCHMARK(BM_EmbedRoundTrip)->Arg(1)->Arg(32)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FrameAndDecode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto batch = texts(n);
  const std::string reply = reply_line(7, n);
  for (auto _ : state) {
    auto line = velmora::ml::internal::request_line(7, "embed_text", nlohmann::json{{"texts", batch}});
    benchmark::DoNotOptimize(line.data());
    auto result = velmora::ml::internal::take_reply_result(reply, 7);
    auto decoded = velmora::ml::internal::decode_embed_response(*result);
    if (!decoded || decoded->embeddings.size() != n) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(decoded->embeddings.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_FrameAndDecode)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
