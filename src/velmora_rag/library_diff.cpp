/*
 * Indexes the registry rows and the drafts by key, then walks the drafts for `changed` and
 * `replaced` and the rows for `stale`, so each output keeps its input's order.
 */
#include "velmora_rag/library_diff.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace velmora::rag {

LibraryDiff diff_library_units(std::span<const UnitDraft> drafts, std::span<const RegistryKeyRow> rows,
                               const std::function<bool(std::uint64_t)>& held) {
  using Key = std::pair<std::string_view, std::uint32_t>;
  std::map<Key, const RegistryKeyRow*> by_key;
  // Of several rows with one key the last one wins, and the draft is compared with that row alone.
  for (const auto& r : rows) by_key.insert_or_assign(Key{r.native_id, r.ord}, &r);
  std::set<Key> drafted;
  for (const auto& d : drafts) drafted.insert(Key{d.native_id, d.ord});

  LibraryDiff diff;
  for (const auto& d : drafts) {
    auto it = by_key.find(Key{d.native_id, d.ord});
    // `held` comes last, so it is asked only about rows whose hash already matches.
    if (it != by_key.end() && it->second->content_sha == d.content_sha && held(it->second->id)) continue;
    const std::uint64_t id = unit_id(d);
    if (it != by_key.end()) diff.replaced.push_back(id);
    diff.changed.push_back({id, d});
  }
  // Every row without a draft goes, duplicates of one key included.
  for (const auto& r : rows)
    if (!drafted.contains(Key{r.native_id, r.ord})) diff.stale.push_back(r.id);
  return diff;
}

}  // namespace velmora::rag
