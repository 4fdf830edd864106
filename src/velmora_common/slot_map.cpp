/*
 * Maps 64-bit ids to 32-bit slots in an open-addressed hash table with linear probing. Capacity is
 * a power of two, so a mask wraps the probe, and inserts keep the table at most half full, so a
 * probe always meets an empty entry and ends. An entry is empty when its slot is kNone, whatever
 * its key; any id can therefore be stored, but kNone must not be passed as a slot.
 */
#include "velmora_common/slot_map.hpp"

#include <bit>

namespace velmora::common {
namespace {

// Ids may be small or sequential (callers choose them), so mix all bits.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::size_t SlotMap::home(std::uint64_t id) const { return static_cast<std::size_t>(mix(id)) & mask_; }

std::uint32_t SlotMap::find(std::uint64_t id) const {
  // Also covers a table with no storage yet, which the probe below could not index.
  if (size_ == 0) return kNone;
  for (std::size_t i = home(id);; i = (i + 1) & mask_) {
    const Entry& e = table_[i];
    if (e.slot == kNone) return kNone;
    if (e.key == id) return e.slot;
  }
}

void SlotMap::prefetch(std::uint64_t id) const {
  if (!table_.empty()) __builtin_prefetch(&table_[home(id)]);
}

void SlotMap::reserve(std::size_t n) {
  // Doubling keeps n entries within half the capacity: n = 100 gives 216, rounded up to 256.
  std::size_t want = std::bit_ceil(n * 2 + 16);
  if (want > table_.size()) rehash(want);
}

void SlotMap::clear() {
  table_.clear();
  mask_ = 0;
  size_ = 0;
}

void SlotMap::rehash(std::size_t capacity) {
  std::vector<Entry> old = std::move(table_);
  table_.assign(capacity, Entry{0, kNone});
  mask_ = capacity - 1;
  for (const Entry& e : old) {
    if (e.slot == kNone) continue;
    // Positions depend on the mask, so each entry is placed anew; keys are already unique, and
    // only a free place is sought.
    std::size_t i = home(e.key);
    while (table_[i].slot != kNone) i = (i + 1) & mask_;
    table_[i] = e;
  }
}

SlotMap::Entry& SlotMap::place(std::uint64_t id) {
  // Growing comes before probing because a rehash invalidates references into the table. An empty
  // map starts at 32 entries, and with 16 stored the next call grows it to 64.
  if ((size_ + 1) * 2 > table_.size()) rehash(std::bit_ceil((size_ + 1) * 2 + 16));
  for (std::size_t i = home(id);; i = (i + 1) & mask_) {
    Entry& e = table_[i];
    if (e.slot == kNone || e.key == id) return e;
  }
}

void SlotMap::set(std::uint64_t id, std::uint32_t slot) {
  Entry& e = place(id);
  if (e.slot == kNone) {
    e.key = id;
    ++size_;
  }
  e.slot = slot;
}

std::uint32_t SlotMap::find_or_insert(std::uint64_t id, std::uint32_t slot) {
  Entry& e = place(id);
  if (e.slot != kNone) return e.slot;
  e = Entry{id, slot};
  ++size_;
  return kNone;
}

bool SlotMap::insert(std::uint64_t id, std::uint32_t slot) {
  Entry& e = place(id);
  if (e.slot != kNone) return false;
  e = Entry{id, slot};
  ++size_;
  return true;
}

bool SlotMap::erase(std::uint64_t id) {
  if (size_ == 0) return false;
  std::size_t i = home(id);
  for (;; i = (i + 1) & mask_) {
    if (table_[i].slot == kNone) return false;
    if (table_[i].key == id) break;
  }
  // Shift later members of the probe run back so no lookup stops early.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; table_[j].slot != kNone; j = (j + 1) & mask_) {
    std::size_t h = home(table_[j].key);
    // An entry may fill the hole unless its home lies after the hole and up to j, going round.
    // With hole 2 and j 4, home 3 stays and home 1 moves; the second form handles a run that
    // wrapped past the end.
    bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
    if (movable) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole].slot = kNone;
  --size_;
  return true;
}

}  // namespace velmora::common
