#pragma once
// What each dense vector of the unified index was embedded from: the
// content_sha of its unit's text when the batch write added it. Saved beside
// `unified.tvim` as `unified.content` and loaded with it, so a sync can tell
// a vector of an older text (a save that never followed a write, or another
// daemon's older save) from one that belongs to its row.
//
// `unified.content`, little-endian: "VCNT", version 1 (one byte), the BLAKE3
// digest of the `unified.tvim` bytes it describes (32 bytes), the entry count
// (u64), then per entry the unit id (u64) and the digest its text hashed to
// (32 bytes). A record whose digest is not that of the vector file beside it
// describes other vectors and is not used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "velmora_common/blake3.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_retrieval/dense_backend.hpp"

namespace velmora::rag::internal {

using ContentDigest = common::Blake3Digest;
using VectorContent = std::unordered_map<std::uint64_t, ContentDigest>;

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
// the backend holds) to <root>/unified.content: each goes to a locked
// temporary sibling (save_temporaries.hpp) that replaces the old file by a
// rename, the vectors first; the record's digest is read back from the
// vectors' temporary. The caller holds the backend lock shared. Fails with the I/O error's text.
[[nodiscard]] std::expected<void, RagError> save_vectors(const retrieval::DenseBackend& backend,
                                                         const VectorContent& content,
                                                         const std::filesystem::path& root);

// The record beside the vector file at <root>, kept to the ids `backend`
// holds: empty when it is missing, malformed or describes other bytes than
// the vector file's.
[[nodiscard]] VectorContent load_vector_content(const retrieval::DenseBackend& backend,
                                                const std::filesystem::path& root);

}  // namespace velmora::rag::internal
