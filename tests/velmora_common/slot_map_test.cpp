// The id -> slot map against a reference map.
#include "velmora_common/slot_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace velmora::common {
namespace {

TEST(SlotMap, MatchesAReferenceMapThroughSetsInsertsAndErases) {
  SlotMap map;
  std::unordered_map<std::uint64_t, std::uint32_t> ref;
  std::mt19937_64 rng(9);
  for (std::uint32_t step = 0; step < 20000; ++step) {
    // Small keys collide in probe runs, which exercises the backward shift.
    std::uint64_t key = rng() % 3000;
    if (step % 7 == 0) key = ~key;
    const auto op = rng() % 5;
    if (op == 0) {
      EXPECT_EQ(map.erase(key), ref.erase(key) == 1);
    } else if (op == 1) {
      // insert keeps a present key's slot.
      EXPECT_EQ(map.insert(key, step), ref.emplace(key, step).second) << key;
    } else if (op == 2) {
      // find_or_insert too, and says which it had.
      auto [it, fresh] = ref.emplace(key, step);
      EXPECT_EQ(map.find_or_insert(key, step), fresh ? SlotMap::kNone : it->second) << key;
    } else {
      map.set(key, step);
      ref[key] = step;
    }
  }
  EXPECT_EQ(map.size(), ref.size());
  for (std::uint64_t key = 0; key < 3000; ++key) {
    for (std::uint64_t k : {key, ~key}) {
      auto it = ref.find(k);
      EXPECT_EQ(map.find(k), it == ref.end() ? SlotMap::kNone : it->second) << k;
    }
  }
}

}  // namespace
}  // namespace velmora::common
