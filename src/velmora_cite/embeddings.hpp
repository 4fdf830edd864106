#pragma once
// Embedding side files, embeddings/<key>.bin (paths from embedding_path):
//
//   "VLEM"  u32 n (little-endian)  n x f32 (little-endian IEEE 754)
//
// exactly 8 + 4n bytes, nothing else. Not covered by the library lock.
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "velmora_cite/error.hpp"

namespace velmora::cite {

// Creates the parent directory when missing (Io on failure), refuses a
// vector of 2^32 components or more (InvalidCitekey "vector len {} exceeds
// u32"), writes the file to a unique temporary sibling and renames it over
// `path` (Io on failure; the temporary is removed and the old file stays).
// Concurrent writers of one path never interleave: the last rename wins.
[[nodiscard]] std::expected<void, CiteError> write_embedding(const std::filesystem::path& path,
                                                             std::span<const float> vector);

// The components in file order. Io when the file cannot be read;
// InvalidCitekey "embedding file {} too short" under 8 bytes, "... bad magic",
// or "... size {} != expected {} for dim {}", checked in that order. Nothing
// is repaired or deleted.
[[nodiscard]] std::expected<std::vector<float>, CiteError> read_embedding(const std::filesystem::path& path);

}  // namespace velmora::cite
