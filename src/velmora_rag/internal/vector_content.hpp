#pragma once
// What each dense vector of the unified index was embedded from: the
// content_sha of its unit's text when the batch write added it, and the
// registry's vector row (vector_rows.hpp) it is, when it is one. Saved
// beside `unified.tvim` as `unified.content` and loaded with it, so a sync
// can tell a vector of an older text (a save that never followed a write,
// or another daemon's older save) from one that belongs to its row.
//
// The record also says what made the vectors (VectorsMake): a start whose
// embedder reports another model, or embeds the check text otherwise, knows
// none of them is of its model; and up to which vector row of the registry
// the saved vectors hold every one (a start reads only the rows after it).
//
// `unified.content`, little-endian: "VCNT", version 3 (one byte), the BLAKE3
// digest of the `unified.tvim` bytes it describes (32 bytes), the last
// vector row the vectors hold with every one before it (u64), the model's
// length in bytes (u32) and its bytes, the number of values of the check
// vector (u32) and the values (f32 each), the entry count (u64), then per
// entry the unit id (u64) and the digest its text hashed to (32 bytes). A
// record whose digest is not that of the vector file beside it describes
// other vectors and is not used; nor is one of version 1, which did not say
// what made them. Version 2, without the vector row, is read as holding
// none of them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "velmora_common/blake3.hpp"
#include "velmora_common/slot_map.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_retrieval/dense_backend.hpp"

namespace velmora::rag::internal {

using ContentDigest = common::Blake3Digest;

// Unit id -> the digest of the text its vector was embedded from, and the
// sequence number of the registry's vector row that vector is (0 for one
// loaded from unified.tvim, kPendingRow for one this process added whose
// row is not committed yet): the entries in one array, found through an id
// map (a million of them load and are looked up without a heap node each).
class VectorContent {
 public:
  static constexpr std::int64_t kPendingRow = INT64_MAX;
  struct Entry {
    std::uint64_t id = 0;
    ContentDigest sha{};
    std::int64_t row = 0;
  };
  [[nodiscard]] const ContentDigest* find(std::uint64_t id) const {
    const auto at = slots_.find(id);
    return at == common::SlotMap::kNone ? nullptr : &entries_[at].sha;
  }
  // The vector row of `id`'s entry; none without one.
  [[nodiscard]] std::optional<std::int64_t> row_of(std::uint64_t id) const {
    const auto at = slots_.find(id);
    if (at == common::SlotMap::kNone) return std::nullopt;
    return entries_[at].row;
  }
  void insert_or_assign(std::uint64_t id, const ContentDigest& sha, std::int64_t row = 0);
  // Sets the row of `id`'s entry when it is still kPendingRow.
  void committed(std::uint64_t id, std::int64_t row);
  bool erase(std::uint64_t id);
  void reserve(std::size_t n);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  common::SlotMap slots_;
};

inline constexpr const char* kVectorFile = "unified.tvim";
inline constexpr const char* kVectorContentFile = "unified.content";

// Which file a path names, and its size and time of last change.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// A content_sha (64 hexadecimal characters, either case) as its 32 bytes.
[[nodiscard]] std::optional<ContentDigest> parse_content_sha(std::string_view hex);

// Saves `backend` to <root>/unified.tvim and `content` (its entries for ids
// the backend holds) to <root>/unified.content with `make` and `rows_held`
// (the vector row up to which the backend holds every one): each goes to a
// locked temporary sibling (save_temporaries.hpp) that replaces the old file
// by a rename, the vectors first; the record's digest is read back from the
// vectors' temporary; without a make it names none (an empty model and no
// check value). The caller holds the backend lock shared. Fails with the I/O
// error's text.
[[nodiscard]] std::expected<void, RagError> save_vectors(const retrieval::DenseBackend& backend,
                                                         const VectorContent& content,
                                                         const std::optional<VectorsMake>& make,
                                                         std::int64_t rows_held, const std::filesystem::path& root);

// The record beside the vector file at <root>: no make and no entry when it
// is missing, malformed, of version 1 or describes other bytes than the
// vector file's; its entries and no make when it names none. The caller
// makes sure its vectors were loaded from the file that is there now.
struct VectorRecord {
  VectorContent content;
  std::optional<VectorsMake> make;
  std::int64_t rows_held = 0;
};
[[nodiscard]] VectorRecord load_vector_content(const std::filesystem::path& root);

}  // namespace velmora::rag::internal
