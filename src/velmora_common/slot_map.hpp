#pragma once
// A map from 64-bit ids to 32-bit slots (positions in an array of the
// owner's): open addressing with linear probing and backward-shift deletion,
// kept at most half full, so a lookup touches one or two cache lines. Not
// synchronised; its owner guards it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::common {

class SlotMap {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  [[nodiscard]] std::size_t size() const { return size_; }
  // The slot of `id`, or kNone.
  [[nodiscard]] std::uint32_t find(std::uint64_t id) const;
  [[nodiscard]] bool contains(std::uint64_t id) const { return find(id) != kNone; }
  // Enters or overwrites id -> slot (`slot` != kNone).
  void set(std::uint64_t id, std::uint32_t slot);
  // Enters id -> slot unless `id` is present; false when it was.
  bool insert(std::uint64_t id, std::uint32_t slot);
  // The same in one probe: kNone when entered, else the slot `id` has.
  [[nodiscard]] std::uint32_t find_or_insert(std::uint64_t id, std::uint32_t slot);
  // Removes `id`; false when it was absent.
  bool erase(std::uint64_t id);
  // Hints the cache line `find(id)` will read first.
  void prefetch(std::uint64_t id) const;
  void reserve(std::size_t n);
  void clear();

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t slot;  // kNone marks an empty entry
  };
  [[nodiscard]] std::size_t home(std::uint64_t id) const;
  // The entry holding `id`, or the empty one where it would go (the table
  // grown first so there is room).
  Entry& place(std::uint64_t id);
  void rehash(std::size_t capacity);

  std::vector<Entry> table_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velmora::common
