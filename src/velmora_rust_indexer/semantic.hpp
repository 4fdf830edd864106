#pragma once
// The semantic code index kept beside a code index's store.sqlite:
//
//   code_dense.tvim         vectors of the node-keyed dense index
//   code_dense.idmap.json   its map from vector ids to node identifiers
//   code_dense.meta.json    {"model_name":"<model id>","count":<documents>}
//   code_dense.lock         held while a call checks, builds or loads the files
//
// One document per eligible node (module path " :: " signature "\n\n" doc
// text). The stored index is reused while the meta file names the current
// model and document count and the files beside it load; otherwise every
// document is embedded again, 64 a request. A build writes its vectors into
// temporary files, renames them into place and writes the meta file last, so
// a meta file never vouches for vectors that are not there.
//
// The loaded index (SemanticIndex: the vectors and a compact id map, read
// into memory) is kept between calls under the look of its three files
// (common::FilesLook: device, inode, size, mtime and ctime, settled), so a
// file rewritten in place, renamed over or given back its old mtime is read
// again by the next call; nothing of the files stays open.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/json_out.hpp"
#include "velmora_ml/embedder.hpp"
#include "hypergraph_core/ids.hpp"
#include "velmora_retrieval/dense_index.hpp"
#include "velmora_retrieval/turbo_backend.hpp"
#include "velmora_rust_indexer/code_index_store.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::rust_indexer {

inline constexpr std::size_t kSemanticBatchSize = 64;

struct CodeDocument {
  std::string id;  // the node's ULID text
  std::string text;
  friend bool operator==(const CodeDocument&, const CodeDocument&) = default;
};

// Documents of the nodes of SEMANTIC_CODE_KINDS with a non-empty string
// name, in kind order then store order, collected in one read of those
// nodes, one of the has_doc edges and one of their first targets.
// Substrate when a read fails.
[[nodiscard]] std::expected<std::vector<CodeDocument>, IndexerError> collect_code_documents(
    const CodeIndexStore& store);

struct IndexMeta {
  std::string model_name;
  std::uint64_t count = 0;
  friend bool operator==(const IndexMeta&, const IndexMeta&) = default;
};

// {"model_name":...,"count":N}, compact.
[[nodiscard]] std::string encode_index_meta(const IndexMeta& meta);
// The object form (other members ignored) or the [model name, count] form,
// with white space around; absent for anything else.
[[nodiscard]] std::optional<IndexMeta> decode_index_meta(std::string_view text);

// code_dense.sqlite beside the store: the base of the three index files.
[[nodiscard]] std::filesystem::path semantic_index_base(const CodeIndexStore& store);

// The number of documents collect_code_documents gives, from the names of
// the nodes alone (kept with the index between calls); Substrate when a read
// fails.
[[nodiscard]] std::expected<std::uint64_t, IndexerError> count_code_documents(const CodeIndexStore& store);

// A semantic index loaded to be searched, as open_dense_index and
// dense_search read and search it: the vector file (an empty index when it
// is missing) and the id map (no ids when it is missing or does not decode),
// in memory the daemon owns.
class SemanticIndex {
 public:
  // Semantic with the vector file's load text when it is present but does
  // not load.
  [[nodiscard]] static std::expected<SemanticIndex, IndexerError> load(const std::filesystem::path& base);

  SemanticIndex(SemanticIndex&&) noexcept;
  SemanticIndex& operator=(SemanticIndex&&) noexcept;
  ~SemanticIndex();

  [[nodiscard]] std::size_t len() const;     // vectors stored
  [[nodiscard]] std::size_t mapped() const;  // ids the map names
  [[nodiscard]] std::size_t bytes() const;   // memory held, roughly

  // The at most k nearest nodes the map names, best first; Semantic with
  // the dense index's text for a query of another dimension than 384.
  [[nodiscard]] std::expected<std::vector<retrieval::DenseHit>, IndexerError> search(std::span<const float> query,
                                                                                      std::size_t k) const;

  // One vector id and its node.
  struct Entry {
    std::uint64_t id;
    hypergraph_core::u128 node;  // the node's id when the text is its own form
    std::uint32_t text;          // else 1 + its place in texts_
  };

 private:
  SemanticIndex();
  std::unique_ptr<retrieval::TurboBackend> backend_;
  std::vector<Entry> by_id_;  // ascending ids
  std::vector<std::string> texts_;
};

// The index holding one vector per document the embedder answered,
// reused or rebuilt as above. Waits for another call (in this process or
// another) that holds the lock on the same index. Semantic with the
// underlying text when the directory cannot be made, a batch or the
// embedder fails, a vector does not have 384 numbers, the new files cannot
// be written or the wait is cancelled through `stop`; a failed build leaves
// no meta file and no partial vectors behind.
[[nodiscard]] std::expected<std::shared_ptr<const SemanticIndex>, IndexerError> open_or_build_semantic_index(
    const std::filesystem::path& base, const std::vector<CodeDocument>& documents, ml::Embedder& embedder,
    std::stop_token stop = {});

struct CodeSemanticHit {
  std::string id;
  std::string kind;
  std::string name;
  std::string file;
  std::uint64_t line = 0;
  float score = 0;
  friend bool operator==(const CodeSemanticHit&, const CodeSemanticHit&) = default;
};

// The first `k` dense candidates (4k when `kind` is given) whose node still
// exists and, with a filter, whose kind equals normalize_code_kind(kind).
// Semantic when the embedder fails or gives no vector, or the search fails;
// Substrate for a candidate id that is no ULID or a failed node read.
[[nodiscard]] std::expected<std::vector<CodeSemanticHit>, IndexerError> search_semantic_index(
    const CodeIndexStore& store, const SemanticIndex& index, ml::Embedder& embedder, std::string_view query,
    std::size_t k, const std::optional<std::string>& kind, std::stop_token stop = {});

// The whole tool body: open the index of `workspace_root`, collect the
// documents, reuse or build the semantic index, then search it for
// common::clamp_hit_count(k) hits.
[[nodiscard]] std::expected<std::vector<CodeSemanticHit>, IndexerError> rust_semantic_search(
    std::string_view workspace_root, std::string_view query, std::optional<std::uint64_t> k,
    const std::optional<std::string>& kind, ml::Embedder& embedder, std::stop_token stop = {});

// {id, kind, name, file, line, score} in that order, a non-finite score null.
void write_json(common::JsonOut& out, const CodeSemanticHit& row);

}  // namespace velmora::rust_indexer
