#include "velmora_ml/bge/bge_embedder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "velmora_common/fs.hpp"
#include "velmora_common/cpu_pool.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_ml/bge/model_cache.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::ml::bge {

namespace {

using common::CpuPool;
using LoadResult = std::expected<std::unique_ptr<BgeEmbedder>, MlError>;

MlError cancelled() { return MlError::io(common::IoError{ECANCELED, "request cancelled"}); }

}  // namespace

namespace {

constexpr std::array<const char*, 3> kModelFiles = {"tokenizer.json", "config.json", "model.safetensors"};

// The model directory with every missing file fetched into it.
std::expected<std::filesystem::path, MlError> fetched_model_dir() {
  auto cache = model_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  std::filesystem::path dir = *cache / model_dir_name(kBgeModelId);
  const std::string hub = hub_base_url();
  for (const char* file : kModelFiles) {
    auto fetched = fetch_bge_model_file(dir, kBgeModelId, file, hub);
    if (!fetched) return std::unexpected(fetched.error());
  }
  return dir;
}

std::vector<std::filesystem::path> model_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const char* file : kModelFiles) files.push_back(dir / file);
  return files;
}

// A model is read whole more than once only when its files change while it
// is read; past this many tries the load gives up.
constexpr int kLoadTries = 3;

struct KeptModel {
  std::mutex loading;  // held across a load, so two calls never load at once
  common::Kept<std::string, BgeEmbedder> models{
      "bge model (claim_to_citations)", {.entries = 1, .bytes = std::size_t{1} << 30},
      [](const BgeEmbedder& m) { return m.weight_bytes(); }};
};

KeptModel& kept_model() {
  static KeptModel k;
  return k;
}

}  // namespace

LoadResult BgeEmbedder::load() {
  auto dir = fetched_model_dir();
  if (!dir) return std::unexpected(dir.error());
  return load_from(*dir);
}

std::expected<std::shared_ptr<BgeEmbedder>, MlError> BgeEmbedder::load_kept() {
  auto dir = fetched_model_dir();
  if (!dir) return std::unexpected(dir.error());
  auto& k = kept_model();
  std::lock_guard lock(k.loading);
  const std::vector<std::filesystem::path> files = model_files(*dir);
  auto look = common::FilesLook::of(files);
  if (auto model = k.models.find(dir->native(), look)) return model;
  // The old model goes before the new one loads, so two are never held here.
  k.models.drop(dir->native());
  for (int attempt = 0; attempt < kLoadTries; ++attempt) {
    auto loaded = load_from(*dir);
    // Files that changed while they were read may have given a model made
    // of two versions (or a read cut short): it is read again.
    auto after = common::FilesLook::of(files);
    if (!after.same_as(look)) {
      look = std::move(after);
      continue;
    }
    if (!loaded) return std::unexpected(loaded.error());
    std::shared_ptr<BgeEmbedder> model = std::move(*loaded);
    k.models.keep(dir->native(), look, model);
    return model;
  }
  return std::unexpected(MlError::protocol("model load: the model files changed while they were read, " +
                                           std::to_string(kLoadTries) + " times"));
}

LoadResult BgeEmbedder::load_from(const std::filesystem::path& dir) {
  auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) return std::unexpected(MlError::protocol("tokenizer load: " + tokenizer.error()));

  auto config_text = common::read_file(dir / "config.json");
  if (!config_text) {
    // read_file names the path; keep the OS reason as the I/O error's text.
    return std::unexpected(MlError::io(common::IoError::other(config_text.error())));
  }
  auto config = parse_bert_config(*config_text);
  if (!config) return std::unexpected(MlError::decode(config.error()));

  auto weights = SafeTensors::open(dir / "model.safetensors");
  if (!weights) return std::unexpected(MlError::protocol("safetensors load: " + weights.error()));
  auto model = BertModel::build(*weights, *config);
  if (!model) return std::unexpected(MlError::protocol("bert load: " + model.error()));

  return std::unique_ptr<BgeEmbedder>(new BgeEmbedder(std::move(*tokenizer), std::move(*model)));
}

EmbedResult BgeEmbedder::embed(const std::vector<std::string>& texts, std::stop_token stop) {
  std::vector<Embedding> out;
  if (texts.empty()) return out;
  const std::size_t hidden = model_.hidden_size();
  try {
    out.reserve(texts.size());
    std::vector<Encoding> encodings;
    BertModel::Workspace workspace;  // shared by the call's slices
    for (std::size_t chunk = 0; chunk < texts.size(); chunk += kTextsPerChunk) {
      const std::size_t n = std::min(kTextsPerChunk, texts.size() - chunk);
      encodings.assign(n, Encoding{});
      CpuPool::shared().parallel_for(n, threads_, [&](std::size_t i) {
        encodings[i] = tokenizer_.encode(texts[chunk + i]);
      });
      // Slices of whole texts up to the token budget (a single text may
      // exceed it alone); texts without tokens get zero vectors.
      std::size_t i = 0;
      while (i < n) {
        if (stop.stop_requested()) return std::unexpected(cancelled());
        std::vector<Encoding> slice;
        std::vector<std::size_t> rows;  // output index of each sliced text
        std::size_t tokens = 0;
        for (; i < n && (slice.empty() || tokens + encodings[i].ids.size() <= kTokensPerSlice); ++i) {
          out.emplace_back(hidden, 0.0f);
          if (encodings[i].ids.empty()) continue;
          tokens += encodings[i].ids.size();
          rows.push_back(out.size() - 1);
          slice.push_back(std::move(encodings[i]));
        }
        if (slice.empty()) continue;
        auto states = model_.first_token_states(slice, threads_, workspace);
        if (!states) return std::unexpected(MlError::protocol("bert forward: " + states.error()));
        for (std::size_t s = 0; s < slice.size(); ++s) {
          const float* v = states->data() + s * hidden;
          double sum = 0;
          for (std::size_t c = 0; c < hidden; ++c) sum += static_cast<double>(v[c]) * v[c];
          // A zero vector has no direction; it stays zero rather than NaN.
          const float inv = sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
          Embedding& e = out[rows[s]];
          for (std::size_t c = 0; c < hidden; ++c) e[c] = v[c] * inv;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(MlError::protocol("bert forward: out of memory"));
  }
  return out;
}

EmbedResult BgeEmbedder::embed_query(const std::vector<std::string>& texts, std::stop_token stop) {
  if (texts.empty()) return std::vector<Embedding>{};
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const std::string& t : texts) prefixed.push_back(std::string(kQueryInstruction) + t);
  return embed(prefixed, std::move(stop));
}

std::expected<std::shared_ptr<Embedder>, MlError> load_embedder() {
  const char* fake = std::getenv("VELMORA_FAKE_EMBEDDER");
  if (fake != nullptr && std::strcmp(fake, "1") == 0) return std::make_shared<FakeEmbedder>();
  auto bge = BgeEmbedder::load_kept();
  if (!bge) return std::unexpected(bge.error());
  return std::shared_ptr<Embedder>(std::move(*bge));
}

}  // namespace velmora::ml::bge
