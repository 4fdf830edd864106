#pragma once
// Which library units a sync writes again and which it takes out. Pure.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

// The library diff against the registry rows of corpus library, keyed by
// (native_id, ord): drafts whose key has a row with the same content_sha,
// and whose row's unit `held` confirms is in the dense and full-text stores,
// are left alone; the others form `changed` (draft order, ids computed), so
// a unit lost from either store is written again; `stale` holds the ids of
// rows whose key no draft has (row order); `replaced` the ids of changed
// drafts whose key has a row.
struct LibraryDiff {
  std::vector<BatchUnit> changed;
  std::vector<std::uint64_t> stale;
  std::vector<std::uint64_t> replaced;
};
[[nodiscard]] LibraryDiff diff_library_units(std::span<const UnitDraft> drafts, std::span<const RegistryKeyRow> rows,
                                             const std::function<bool(std::uint64_t)>& held);

}  // namespace velmora::rag
