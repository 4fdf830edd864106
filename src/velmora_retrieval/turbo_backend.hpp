#pragma once
// `TurboBackend`, the one `DenseBackend`: a brute-force scan over 4-bit codes
// (vectors live only in quantised form, 192 bytes of codes, a 4-byte scale and
// an 8-byte id each at 384 dimensions), run on the process's thread pool for
// large indexes, and the `.tvim` vector file.
//
// Thread-safety: all members are safe from several threads; searches run
// concurrently with each other, `add` and `remove` take the inner lock
// exclusively.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>

#include "velmora_retrieval/dense_backend.hpp"

namespace velmora::retrieval {

namespace internal {
class TvimIndex;
}

class TurboBackend final : public DenseBackend {
 public:
  // An empty index. `dim` must be a positive multiple of 8 and `bit_width`
  // 1 to 8 (std::invalid_argument otherwise); the system always uses
  // kDenseDim and kDenseBitWidth.
  TurboBackend(std::size_t dim, std::uint8_t bit_width);
  ~TurboBackend() override;

  // Reads a version 2 or 3 vector file. Every failure is `TurboError::Io`:
  // the OS error, or for a malformed file an invalid-data error whose text
  // says what is wrong ("not a TVIM file: wrong magic", the unsupported
  // version texts, "invalid TQ+ n_calib {}: must be 0 or equal to dim {}",
  // "duplicate ids in .tvim file", a bit width outside 1..8, a dim that is not
  // a positive multiple of 8), or an end-of-file error when the file is
  // shorter than its header says. Lengths are checked against the file size
  // before anything is allocated; bytes after the ids are ignored. The
  // backend reports dim 384 and keeps the file's bit width and dimension.
  // With `dim` given, a file of any other dimension is refused the same way
  // ("invalid .tvim dim {file}: this index holds {dim}"): its vectors could
  // be neither searched nor added to. Every owner of an index passes it.
  // A stop requested while it reads ends the load with an Io error of code
  // `std::errc::operation_canceled`.
  [[nodiscard]] static std::expected<std::unique_ptr<TurboBackend>, TurboError> load(
      const std::filesystem::path& path, std::optional<std::size_t> dim = std::nullopt, std::stop_token stop = {});

  [[nodiscard]] std::expected<void, TurboError> add(std::span<const std::uint64_t> ids,
                                                    std::span<const float> vectors) override;
  bool remove(std::uint64_t id) override;
  [[nodiscard]] bool contains(std::uint64_t id) const override;
  [[nodiscard]] SearchResult search(std::span<const float> query, std::size_t k) const override;
  [[nodiscard]] SearchResult search_filtered(std::span<const float> query, std::size_t k,
                                             std::span<const std::uint64_t> allowlist) const override;
  [[nodiscard]] std::size_t dim() const override { return dim_; }
  [[nodiscard]] std::size_t len() const override;
  [[nodiscard]] bool is_empty() const override;
  [[nodiscard]] std::expected<void, IoError> save(const std::filesystem::path& path) const override;
  [[nodiscard]] std::expected<void, IoError> write_to(int fd) const override;

  // The value check of `add` alone: the `Message` error `add` would give
  // for the first non-finite float or one of magnitude 1e16 or more in
  // `vectors` (rows of `dim` floats). Lets an owner refuse a replacement
  // vector before it removes the old one.
  [[nodiscard]] static std::expected<void, TurboError> check_values(std::span<const float> vectors, std::size_t dim);

  // A vector as the index holds it (its codes and scale: 196 bytes at 384
  // dimensions and 4 bits), so another index without a calibration can take
  // it as it is and score it exactly alike, without the floats it came
  // from. stored_forms gives those of `ids`, row after row, or none when an
  // id is not stored or this index has a calibration; add_stored adds them
  // (the failures of TvimIndex::add_stored: a bad byte count, a scale that
  // is not finite, a calibration, an id stored already or repeated).
  [[nodiscard]] std::size_t stored_bytes() const;
  // Whether the index has a calibration (from its file): then it neither
  // gives nor takes stored forms.
  [[nodiscard]] bool calibrated() const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> stored_forms(std::span<const std::uint64_t> ids) const;
  [[nodiscard]] std::expected<void, TurboError> add_stored(std::span<const std::uint64_t> ids,
                                                           std::span<const std::uint8_t> bytes);

  // Bits per code as created or as the loaded file holds them.
  [[nodiscard]] std::uint8_t bit_width() const;
  // The ids in slot order (a copy).
  [[nodiscard]] std::vector<std::uint64_t> slot_ids() const;

 private:
  explicit TurboBackend(std::unique_ptr<internal::TvimIndex> inner);

  mutable std::shared_mutex mu_;
  std::unique_ptr<internal::TvimIndex> inner_;
  std::size_t dim_;
};

}  // namespace velmora::retrieval
