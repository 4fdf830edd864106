#pragma once
// The quantised vector index behind `TurboBackend`: slots numbered from 0
// without gaps, their codes, scales and ids, the calibration, and the id ->
// slot map. Not synchronised; `TurboBackend` guards it.
//
// 4-bit codes live in blocks of 16 slots laid out for the SIMD kernels (see
// scan_kernels.hpp); other widths keep the file's slot-after-slot bytes.
#include <sys/mman.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <new>
#include <span>
#include <stop_token>
#include <vector>

#include "velmora_common/slot_map.hpp"
#include "velmora_retrieval/dense_backend.hpp"
#include "velmora_retrieval/internal/quantiser.hpp"

namespace velmora::retrieval::internal {

using common::SlotMap;

// Cache-line aligned; a large buffer (the codes of many vectors) is aligned
// to 2 MiB and asked to be backed by huge pages, because a fresh 4 KiB page
// costs a fault each time it is first touched, and on a virtual machine
// those faults dominate loading a file of tens of megabytes.
template <class T>
struct CacheAligned {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  CacheAligned() = default;
  template <class U>
  CacheAligned(const CacheAligned<U>&) {}
  static std::align_val_t alignment(std::size_t n) { return std::align_val_t{n * sizeof(T) >= 2 * kHuge ? kHuge : 64}; }
  T* allocate(std::size_t n) {
    void* p = ::operator new(n * sizeof(T), alignment(n));
    if (n * sizeof(T) >= 2 * kHuge) ::madvise(p, n * sizeof(T) / kHuge * kHuge, MADV_HUGEPAGE);  // only a hint
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::operator delete(p, alignment(n)); }
  bool operator==(const CacheAligned&) const { return true; }
};

// The name that heads the index's own `add` messages.
inline constexpr std::string_view kIndexName = "tvim";

// The first float that is non-finite or of magnitude 1e16 or more, as the
// `Message` error of `add` (vector and coordinate counted from 0).
[[nodiscard]] std::expected<void, TurboError> check_values(std::span<const float> floats, std::size_t dim);

class TvimIndex {
 public:
  TvimIndex(std::uint32_t dim, std::uint8_t bits);

  [[nodiscard]] std::uint32_t dim() const { return dim_; }
  [[nodiscard]] std::uint8_t bits() const { return bits_; }
  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  [[nodiscard]] const std::vector<std::uint64_t>& slot_ids() const { return ids_; }

  [[nodiscard]] std::expected<void, TurboError> add(std::span<const std::uint64_t> ids, std::span<const float> floats);
  bool remove(std::uint64_t id);
  [[nodiscard]] bool contains(std::uint64_t id) const { return map_.contains(id); }
  // A slot as stored: its codes in the file layout, then its scale (f32,
  // little-endian), stored_bytes() in all. Scores depend on nothing else
  // but the calibration, so two indexes without one score a slot copied
  // this way exactly alike.
  [[nodiscard]] std::size_t stored_bytes() const { return slot_bytes(dim_, bits_) + 4; }
  [[nodiscard]] bool calibrated() const { return !shift_.empty(); }
  // The stored form of `id` into `out` (stored_bytes()); false when `id` is
  // not stored.
  bool stored_form(std::uint64_t id, std::span<std::uint8_t> out) const;
  // Adds one slot per id from stored forms, row after row in `bytes`.
  // Fails, changing nothing, as `add` does for ids, when the byte count is
  // not stored_bytes() per id, when a scale is not finite, or when this
  // index has a calibration (Message).
  [[nodiscard]] std::expected<void, TurboError> add_stored(std::span<const std::uint64_t> ids,
                                                           std::span<const std::uint8_t> bytes);
  // `allow` null: every slot is a candidate.
  [[nodiscard]] SearchResult search(std::span<const float> query, std::size_t k,
                                    const std::span<const std::uint64_t>* allow) const;

  // The `.tvim` file (format in tvim_file.cpp). `want_dim` other than 0
  // refuses a file of another dimension as invalid data. A stop requested
  // while it reads ends the read with `std::errc::operation_canceled`.
  [[nodiscard]] static std::expected<TvimIndex, IoError> read(const std::filesystem::path& path,
                                                              std::uint32_t want_dim = 0,
                                                              std::stop_token stop = {});
  // Replaces `path` whole (common::AtomicFile).
  [[nodiscard]] std::expected<void, IoError> write(const std::filesystem::path& path) const;
  // The file's bytes to `fd`, from its start; syncing and naming it is the
  // caller's.
  [[nodiscard]] std::expected<void, IoError> write_to(int fd) const;

 private:
  [[nodiscard]] std::size_t groups() const { return dim_ / 8; }
  [[nodiscard]] std::size_t block_bytes() const { return groups() * 64; }
  // Slot codes in the file layout.
  void put_codes(std::size_t slot, const std::uint8_t* src);
  void get_codes(std::size_t slot, std::uint8_t* dst) const;
  // Slots [first, first + count) one after another in the file layout.
  void codes_in_file_layout(std::size_t first, std::size_t count, std::uint8_t* dst) const;
  // The 4-bit codes of `slots` slots (at most one block's) read in the file
  // layout into the bytes of block `block`, turned into the block's layout;
  // lanes past `slots` are cleared.
  void block_from_file_layout(std::size_t block, std::size_t slots);
  // Where the codes of slot `first` (the start of a block at 4 bits) land
  // when read straight from the file.
  [[nodiscard]] std::uint8_t* code_bytes_at(std::size_t first);
  void resize_codes(std::size_t slots);
  void set_calibration(std::vector<float> shift, std::vector<float> scale);
  [[nodiscard]] std::vector<std::uint64_t> allowed_slots(std::span<const std::uint64_t> allow,
                                                         std::size_t& candidates) const;

  std::uint32_t dim_;
  std::uint8_t bits_;
  std::vector<std::uint8_t, CacheAligned<std::uint8_t>> blocks_;  // 4 bits
  std::vector<std::uint8_t> packed_;                              // other widths
  std::vector<float> scales_;
  std::vector<float> shift_, scale_tq_;  // as stored, written back unchanged
  Calibration cal_;
  std::vector<std::uint64_t> ids_;
  SlotMap map_;
};

}  // namespace velmora::retrieval::internal
