/*
 * Puts a reader/writer lock around one quantised index and turns its failures into error values
 * with readable text. Calls that read slots or write them to a file share the lock, while adding
 * and removing take it alone. An instance starts either empty, from a checked dimension and bit
 * width, or from a file whose index is read completely before the backend takes ownership of it.
 * Vectors can also move between backends in stored form, without their floats.
 */
#include "velmora_retrieval/turbo_backend.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "velmora_retrieval/internal/tvim_index.hpp"

namespace velmora::retrieval {

TurboError TurboError::already_present(std::uint64_t id) { return {Kind::AlreadyPresent, id, {}, {}}; }
TurboError TurboError::io(IoError err) { return {Kind::Io, 0, std::move(err), {}}; }
TurboError TurboError::from_message(std::string text) { return {Kind::Message, 0, {}, std::move(text)}; }

std::string TurboError::message() const {
  switch (kind_) {
    case Kind::AlreadyPresent: return "id " + std::to_string(id_) + " already present";
    case Kind::Io: return io_.text;
    case Kind::Message: return text_;
  }
  return text_;
}

// The checks come before the cast, so the dimension always fits 32 bits: 384 passes, while 0 and
// 380 (not a multiple of 8) throw.
TurboBackend::TurboBackend(std::size_t dim, std::uint8_t bit_width) : dim_(dim) {
  if (dim == 0 || dim % 8 != 0 || dim > 0xFFFFFFFFu || bit_width < 1 || bit_width > 8)
    throw std::invalid_argument("TurboBackend needs a positive dim that is a multiple of 8 and a bit width of 1 to 8");
  inner_ = std::make_unique<internal::TvimIndex>(static_cast<std::uint32_t>(dim), bit_width);
}

// dim_ becomes kDenseDim whatever the file held; inner_ keeps the file's own dimension.
TurboBackend::TurboBackend(std::unique_ptr<internal::TvimIndex> inner) : inner_(std::move(inner)), dim_(kDenseDim) {}

// Defined here because the header only forward-declares TvimIndex, and unique_ptr needs the
// complete type to delete it.
TurboBackend::~TurboBackend() = default;

std::expected<std::unique_ptr<TurboBackend>, TurboError> TurboBackend::load(const std::filesystem::path& path,
                                                                            std::optional<std::size_t> dim,
                                                                            std::stop_token stop) {
  // 0 never names a loadable dimension, so it stands for "any" below.
  const std::uint32_t want = !dim ? 0 : *dim == 0 || *dim > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*dim);
  // A given dim of 0 arrives as 4294967295, which is no multiple of 8, so no valid file matches
  // it; passed on as 0 it would accept any dimension.
  auto index = internal::TvimIndex::read(path, want, std::move(stop));
  if (!index) return std::unexpected(TurboError::io(std::move(index.error())));
  return std::unique_ptr<TurboBackend>(
      new TurboBackend(std::make_unique<internal::TvimIndex>(std::move(*index))));
}

std::expected<void, TurboError> TurboBackend::add(std::span<const std::uint64_t> ids, std::span<const float> vectors) {
  std::unique_lock lock(mu_);
  return inner_->add(ids, vectors);
}

bool TurboBackend::remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  return inner_->remove(id);
}

bool TurboBackend::contains(std::uint64_t id) const {
  std::shared_lock lock(mu_);
  return inner_->contains(id);
}

SearchResult TurboBackend::search(std::span<const float> query, std::size_t k) const {
  std::shared_lock lock(mu_);
  return inner_->search(query, k, nullptr);
}

SearchResult TurboBackend::search_filtered(std::span<const float> query, std::size_t k,
                                           std::span<const std::uint64_t> allowlist) const {
  std::shared_lock lock(mu_);
  // The pointer is non-null even for an empty allowlist, which keeps "nothing allowed" distinct
  // from the nullptr that admits every slot.
  return inner_->search(query, k, &allowlist);
}

std::size_t TurboBackend::len() const {
  std::shared_lock lock(mu_);
  return inner_->size();
}

// Takes no lock itself, since len() does and a thread must not lock a shared_mutex it already
// holds.
bool TurboBackend::is_empty() const { return len() == 0; }

std::expected<void, IoError> TurboBackend::save(const std::filesystem::path& path) const {
  // Held for the whole write: searches go on, but add and remove wait until the file is done.
  std::shared_lock lock(mu_);
  return inner_->write(path);
}

std::expected<void, IoError> TurboBackend::write_to(int fd) const {
  std::shared_lock lock(mu_);
  return inner_->write_to(fd);
}

std::expected<void, TurboError> TurboBackend::check_values(std::span<const float> vectors, std::size_t dim) {
  return internal::check_values(vectors, dim);
}

std::size_t TurboBackend::stored_bytes() const { return inner_->stored_bytes(); }

bool TurboBackend::calibrated() const { return inner_->calibrated(); }

std::optional<std::vector<std::uint8_t>> TurboBackend::stored_forms(std::span<const std::uint64_t> ids) const {
  std::shared_lock lock(mu_);
  if (inner_->calibrated()) return std::nullopt;
  const std::size_t per = inner_->stored_bytes();
  std::vector<std::uint8_t> out(ids.size() * per);
  // Row i starts at i * per, so with 196-byte forms the third id lands at byte 392. One unknown id
  // discards the rows already copied; an empty list gives an empty vector, not nullopt.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!inner_->stored_form(ids[i], std::span<std::uint8_t>(out).subspan(i * per, per))) return std::nullopt;
  return out;
}

std::expected<void, TurboError> TurboBackend::add_stored(std::span<const std::uint64_t> ids,
                                                         std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mu_);
  return inner_->add_stored(ids, bytes);
}

std::uint8_t TurboBackend::bit_width() const { return inner_->bits(); }

std::vector<std::uint64_t> TurboBackend::slot_ids() const {
  std::shared_lock lock(mu_);
  // The copy is made before the lock is released, so later changes to the index don't affect it.
  return inner_->slot_ids();
}

}  // namespace velmora::retrieval
