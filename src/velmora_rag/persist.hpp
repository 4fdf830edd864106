#pragma once
// Saving the unified index: the dense vectors to `unified.tvim` and a
// description of the registry to `manifest.toml`, both in the index root.
// The registry and the full-text index reach disk on every write already.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "velmora_common/time.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::rag {

struct RagManifest {
  std::string model;       // the model of the first registry row; "" without rows
  std::uint32_t dim = 0;
  std::uint32_t bit_width = 0;
  std::string built_at;    // RFC 3339 UTC with "+00:00"
  std::array<std::uint64_t, 4> corpora{};  // rows per corpus, indexed by Corpus
};

// The manifest as TOML: the four root keys one per line in the order above,
// then a blank line and the table
//   [corpora]
//   code = N / lean = N / library = N / workspace = N   (bytewise name order)
// Strings are basic strings with TOML escapes.
[[nodiscard]] std::string render_manifest(const RagManifest& manifest);

// Saves the dense backend under its shared lock (a temporary sibling renamed
// over unified.tvim, so a torn save leaves the previous file loadable) and
// the record of what each vector was embedded from (unified.content), then
// counts the registry rows per corpus and reads the model, each under its own
// hold of the registry mutex, and writes manifest.toml in place with
// `built_at` from `clock`. A save failure is returned before anything else is
// written; a later failure leaves the new vector file beside the old
// manifest. Safe beside queries and writes; dense writes wait for the save.
[[nodiscard]] std::expected<void, RagError> persist_unified_index(UnifiedIndex& index, const common::Clock& clock);
[[nodiscard]] std::expected<void, RagError> persist_unified_index(UnifiedIndex& index);

}  // namespace velmora::rag
