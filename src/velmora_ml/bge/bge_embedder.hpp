#pragma once
// The in-process sentence embedder: the BERT encoder "BAAI/bge-small-en-v1.5"
// run on the CPU, first-token pooling, unit-length vectors. Its files come
// from the model cache (model_cache.hpp), downloaded once when missing.
//
// A BgeEmbedder is immutable once loaded; `embed` and `embed_query` are safe
// from several threads at once. Loading reads the weights into memory the
// embedder owns (they are not mapped), so a model file replaced, truncated
// or deleted while a model embeds cannot reach it.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velmora_ml/bge/bert_model.hpp"
#include "velmora_ml/bge/tokenizer.hpp"
#include "velmora_ml/embedder.hpp"

namespace velmora::ml::bge {

inline constexpr std::string_view kQueryInstruction = "Represent this sentence for searching relevant passages: ";

class BgeEmbedder final : public Embedder {
 public:
  // Texts tokenised together; bounds the token lists held at once.
  static constexpr std::size_t kTextsPerChunk = 256;
  // Tokens encoded together; bounds the encoder's activations (about 60 MB
  // at bge-small's size) however many and however long the texts are.
  static constexpr std::size_t kTokensPerSlice = 4096;

  // Resolves the cache directory and the hub (model_cache.hpp), fetches any
  // missing file (tokenizer.json, then config.json, then model.safetensors)
  // and loads the model. Errors, in that order of steps: the cache's and the
  // download's; Protocol "tokenizer load: ..."; Io reading config.json;
  // Decode for an invalid config.json; Protocol "safetensors load: ..."; and
  // Protocol "bert load: ..." for a missing tensor or a wrong shape.
  [[nodiscard]] static std::expected<std::unique_ptr<BgeEmbedder>, MlError> load();
  // As load(), fetching what is missing first, but the model loaded by an
  // earlier call is handed out again while its three files keep the look
  // (velmora_common/kept_state.hpp) they had before it was read; any change,
  // a file replaced by a rename included, loads the model afresh and drops
  // the old one. Files that change while they are read are read again (a
  // model of two versions is never handed out); after three tries the load
  // fails with Protocol "model load: ...". One model at a time is kept and
  // loaded; callers wait for a load under way.
  [[nodiscard]] static std::expected<std::shared_ptr<BgeEmbedder>, MlError> load_kept();
  // The same from a directory that holds the three files already; no network.
  [[nodiscard]] static std::expected<std::unique_ptr<BgeEmbedder>, MlError> load_from(
      const std::filesystem::path& model_dir);

  // One unit vector per text (hidden size components, 384 for this model),
  // in input order; texts longer than 512 tokens are embedded from their
  // first tokens. Batches of any length are encoded slice by slice.
  // Errors: Protocol "bert forward: ..." when the tokenizer yields ids the
  // model's tables do not hold. `stop` is checked between slices; a stopped
  // call gives Io "request cancelled" (ECANCELED), as the worker client does.
  [[nodiscard]] EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override;
  // `embed` of every text behind the query instruction.
  [[nodiscard]] EmbedResult embed_query(const std::vector<std::string>& texts, std::stop_token stop = {}) override;
  [[nodiscard]] std::size_t dim() const override { return kEmbeddingDim; }
  [[nodiscard]] std::string model_id() const override { return "bge-small-en-v1.5"; }
  // Bytes of weights held in memory.
  [[nodiscard]] std::size_t weight_bytes() const noexcept { return model_.weight_bytes(); }

  // Caps the threads one call uses (0, the default: all of the pool's).
  void set_max_threads(std::size_t threads) { threads_ = threads; }

 private:
  BgeEmbedder(Tokenizer tokenizer, BertModel model) : tokenizer_(std::move(tokenizer)), model_(std::move(model)) {}

  Tokenizer tokenizer_;
  BertModel model_;
  std::size_t threads_ = 0;
};

// The citation tools' embedder: a FakeEmbedder when VELMORA_FAKE_EMBEDDER is
// exactly "1" (no files, no network), else BgeEmbedder::load_kept() and its
// errors.
[[nodiscard]] std::expected<std::shared_ptr<Embedder>, MlError> load_embedder();

}  // namespace velmora::ml::bge
