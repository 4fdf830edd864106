// A `.tvim` vector file from disk: reading never crashes or allocates past
// what the file holds, and an index that loads searches, saves and loads
// again with the same slots.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "velmora_retrieval/internal/tvim_index.hpp"

using velmora::fuzz::check;
using velmora::retrieval::internal::TvimIndex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora::fuzz::ScratchFile in(".tvim"), out("-out.tvim");
  auto index = TvimIndex::read(in.write(data, size));
  if (!index) return 0;
  // An empty index may claim any dimension; only one with slots has shown
  // its codes are in the file.
  std::vector<float> query(index->size() == 0 ? 8 : index->dim());
  for (std::size_t i = 0; i < query.size(); ++i) query[i] = (i % 3 == 0) ? 0.5f : -0.25f;
  auto hits = index->search(query, 5, nullptr);
  check(hits.ids.size() <= 5 && hits.ids.size() <= index->size(), "search returned too many hits");
  if (!index->slot_ids().empty()) {
    const std::vector<std::uint64_t> allow{index->slot_ids().front()};
    const std::span<const std::uint64_t> allowed(allow);
    auto filtered = index->search(query, 3, &allowed);
    check(filtered.ids.size() <= 1, "filtered search returned ids outside the allowlist");
  }
  check(index->write(out.path()).has_value(), "a loaded index does not save");
  auto again = TvimIndex::read(out.path());
  check(again.has_value(), "a saved index does not load");
  check(again->slot_ids() == index->slot_ids() && again->dim() == index->dim() && again->bits() == index->bits(),
        "save and load changed the index");
  return 0;
}
