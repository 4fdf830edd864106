#pragma once
// A compact map from 128-bit ids to 32-bit values, filled once and then
// only read: open addressing over about 1.3 slots an id, 20 bytes a slot
// (a std::unordered_map takes about 50 bytes an entry), for the joins of a
// build over a million rows. Not thread-safe while it is filled.
#include <cstdint>
#include <optional>
#include <vector>

#include "hypergraph_core/ids.hpp"

namespace velmora::rust_indexer::internal {

class IdSlots {
 public:
  explicit IdSlots(std::size_t ids) {
    const std::size_t slots = ids + ids / 3 + 16;
    keys_.assign(slots, 0);
    values_.assign(slots, 0);
  }

  // Adds `id` with `value` unless it is there; whether it was added.
  bool add(hypergraph_core::u128 id, std::uint32_t value) {
    for (std::size_t i = slot_of(id);; i = i + 1 == keys_.size() ? 0 : i + 1) {
      if (values_[i] == 0) {
        keys_[i] = id;
        values_[i] = value + 1;
        return true;
      }
      if (keys_[i] == id) return false;
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> find(hypergraph_core::u128 id) const {
    if (keys_.empty()) return std::nullopt;
    for (std::size_t i = slot_of(id);; i = i + 1 == keys_.size() ? 0 : i + 1) {
      if (values_[i] == 0) return std::nullopt;
      if (keys_[i] == id) return values_[i] - 1;
    }
  }

  [[nodiscard]] std::size_t bytes() const {
    return keys_.capacity() * sizeof(hypergraph_core::u128) + values_.capacity() * 4;
  }

 private:
  [[nodiscard]] std::size_t slot_of(hypergraph_core::u128 id) const {
    const auto lo = static_cast<std::uint64_t>(id), hi = static_cast<std::uint64_t>(id >> 64);
    const std::uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    // The high bits of the hash times the slot count: a slot in range.
    return static_cast<std::size_t>((static_cast<hypergraph_core::u128>(h ^ (h >> 31)) * keys_.size()) >> 64);
  }

  std::vector<hypergraph_core::u128> keys_;
  std::vector<std::uint32_t> values_;  // value + 1; 0 for an empty slot
};

}  // namespace velmora::rust_indexer::internal
