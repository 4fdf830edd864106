#pragma once
// `DenseIndex`: 384-dimensional vectors of evidence-graph nodes keyed by the
// node identifier text. Beside its base path B it keeps two files, B with the
// extension replaced by "tvim" (the vectors) and by "idmap.json" (the map from
// vector ids to node identifiers); `save_dense_index` replaces each whole
// (common::AtomicFile). Dropping an index saves nothing.
//
// Thread-safety: `dense_insert` and `dense_search` may run from several
// threads on one index. They take its two locks (backend, maps) one after the
// other, never both at once: a search running between the halves of an
// insert sees a re-inserted node with its old vector and a new node not yet.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_retrieval/error.hpp"

namespace velmora::retrieval {

struct DenseHit {
  std::string node_id;
  float score;
  friend bool operator==(const DenseHit&, const DenseHit&) = default;
};

class DenseIndex {
 public:
  DenseIndex(DenseIndex&&) noexcept;
  DenseIndex& operator=(DenseIndex&&) noexcept;
  ~DenseIndex();

  [[nodiscard]] const std::filesystem::path& base() const;
  [[nodiscard]] std::filesystem::path vector_path() const;
  [[nodiscard]] std::filesystem::path id_map_path() const;
  // Number of stored vectors (including any the id map does not know).
  [[nodiscard]] std::size_t len() const;
  // Number of ids the id map names.
  [[nodiscard]] std::size_t mapped() const;

  struct State;

 private:
  explicit DenseIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;

  friend std::expected<DenseIndex, RetrievalError> open_dense_index(const std::filesystem::path& base);
  friend std::expected<void, RetrievalError> dense_insert(DenseIndex& index, std::string_view node_id,
                                                          std::span<const float> embedding);
  friend std::expected<std::vector<DenseHit>, RetrievalError> dense_search(const DenseIndex& index,
                                                                           std::span<const float> query,
                                                                           std::size_t k);
  friend std::expected<void, RetrievalError> save_dense_index(DenseIndex& index);
};

// Loads B's vector file when its metadata can be read (a present but
// unreadable or malformed file, or one of another dimension than 384, is
// `Invariant` with the backend's load text),
// else starts an empty index of dimension 384 and bit width 4; reads the id
// map when it exists and decodes, else starts with empty maps (no error).
[[nodiscard]] std::expected<DenseIndex, RetrievalError> open_dense_index(const std::filesystem::path& base);

// Stores `embedding` under the node's vector id, replacing an earlier vector
// of the node. `Invariant` "embedding dim mismatch: expected 384, got {}" for
// another length, and the backend's text for a non-finite value or one of
// magnitude 1e16 or more; a failed insert changes nothing.
[[nodiscard]] std::expected<void, RetrievalError> dense_insert(DenseIndex& index, std::string_view node_id,
                                                               std::span<const float> embedding);

// The at most k nearest nodes, best first; vectors whose id the map does not
// know are left out. `Invariant` "query dim mismatch: expected 384, got {}".
[[nodiscard]] std::expected<std::vector<DenseHit>, RetrievalError> dense_search(const DenseIndex& index,
                                                                                std::span<const float> query,
                                                                                std::size_t k);

// A node-keyed dense index loaded for searching only: B's vectors, and of
// its id map only the direction a search reads (vector id -> node), held as
// one sorted table of ids with the identifiers' bytes beside them, some 16
// bytes an id besides the identifier, where `DenseIndex` keeps two node maps.
// Immutable once loaded, so it may be shared and searched from many threads.
class DenseSnapshot {
 public:
  DenseSnapshot(DenseSnapshot&&) noexcept;
  DenseSnapshot& operator=(DenseSnapshot&&) noexcept;
  ~DenseSnapshot();

  // Number of stored vectors (including any the id map does not know).
  [[nodiscard]] std::size_t len() const;
  // Number of ids the id map names.
  [[nodiscard]] std::size_t mapped() const;
  // About the memory it holds, in bytes.
  [[nodiscard]] std::size_t bytes() const;
  // The node the id map names for `id`.
  [[nodiscard]] std::optional<std::string_view> node_of(std::uint64_t id) const;

  struct State;

 private:
  explicit DenseSnapshot(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;

  friend std::expected<DenseSnapshot, RetrievalError> load_dense_snapshot(const std::filesystem::path& base);
  friend std::expected<std::vector<DenseHit>, RetrievalError> dense_search(const DenseSnapshot& index,
                                                                           std::span<const float> query,
                                                                           std::size_t k);
};

// What open_dense_index would read from B, with the same failures; each id
// names the node the index's id_to_node map would give it.
[[nodiscard]] std::expected<DenseSnapshot, RetrievalError> load_dense_snapshot(const std::filesystem::path& base);

// The same hits, in the same order, as dense_search over open_dense_index(B).
[[nodiscard]] std::expected<std::vector<DenseHit>, RetrievalError> dense_search(const DenseSnapshot& index,
                                                                                std::span<const float> query,
                                                                                std::size_t k);

// When the index changed since it was opened or last saved: replaces the
// vector file, then the id map. `Io` naming the file for a failure of
// either; the id map is not written when the vector file fails. A reader of
// the two files between the replacements sees the new vectors with the old
// map, which hides the vectors it does not know. A `dense_insert` running
// at the same time on the same index may be left for the next save.
[[nodiscard]] std::expected<void, RetrievalError> save_dense_index(DenseIndex& index);

// The vector id candidate of a node for one salt: the first 8 bytes, read
// little-endian, of SHA-256 over the identifier's bytes and the salt as 4
// little-endian bytes.
[[nodiscard]] std::uint64_t node_id_candidate(std::string_view node_id, std::uint32_t salt);

// The id map text: "{" members "}" with no white space, each member the id
// in decimal as a JSON string, ":", and the node identifier as a JSON string.
[[nodiscard]] std::string encode_id_map(const std::map<std::uint64_t, std::string>& id_to_node);
// The members of an id map text in file order; absent when the text is not
// one JSON object whose names are u64 decimals and whose values are strings.
[[nodiscard]] std::optional<std::vector<std::pair<std::uint64_t, std::string>>> decode_id_map(std::string_view text);

}  // namespace velmora::retrieval
