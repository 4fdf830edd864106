#pragma once
// The dense vector index interface: quantised vectors under caller-chosen
// 64-bit ids, searched by similarity to a query vector (a higher score means
// a closer vector; scores estimate the cosine, so they lie near -1..1).
//
// Thread-safety: every operation may be called from several threads at once.
// Owners still keep the box behind a reader-writer lock of their own (add and
// remove exclusive, the rest shared), which keeps a batch of removes and adds
// atomic to searchers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "velmora_retrieval/error.hpp"

namespace velmora::retrieval {

// Every dense vector the system handles has this many coordinates.
inline constexpr std::size_t kDenseDim = 384;
// Bits per coordinate code of every index the system creates.
inline constexpr std::uint8_t kDenseBitWidth = 4;

// The failure of `add` and of loading a vector file.
class TurboError {
 public:
  enum class Kind : std::uint8_t { AlreadyPresent, Io, Message };

  [[nodiscard]] static TurboError already_present(std::uint64_t id);
  [[nodiscard]] static TurboError io(IoError err);
  [[nodiscard]] static TurboError from_message(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // "id {} already present"; the I/O error's own text; the message itself.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::uint64_t id() const { return id_; }
  // For `Io`, the I/O error; null otherwise.
  [[nodiscard]] const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

 private:
  TurboError(Kind kind, std::uint64_t id, IoError io, std::string text)
      : kind_(kind), id_(id), io_(std::move(io)), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t id_;
  IoError io_;
  std::string text_;
};

// Two parallel lists, best first: scores[i] is the similarity estimate of the
// vector stored under ids[i].
struct SearchResult {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
};

class DenseBackend {
 public:
  virtual ~DenseBackend() = default;

  // Adds one vector per id (`vectors` holds dim floats per id, row after
  // row). Fails, changing nothing, when the float count is not a multiple of
  // the dimension or does not match the id count (Message), when an id is
  // stored or repeats within the batch (AlreadyPresent), or when a float is
  // non-finite or of magnitude 1e16 or more (Message). An empty batch succeeds.
  [[nodiscard]] virtual std::expected<void, TurboError> add(std::span<const std::uint64_t> ids,
                                                            std::span<const float> vectors) = 0;
  // True when `id` was stored and is now gone; the last slot moves into the
  // freed one.
  virtual bool remove(std::uint64_t id) = 0;
  [[nodiscard]] virtual bool contains(std::uint64_t id) const = 0;
  // The min(k, len) stored vectors most similar to `query`, best first (ties:
  // earlier slot first). A query that is not dim finite floats finds nothing.
  [[nodiscard]] virtual SearchResult search(std::span<const float> query, std::size_t k) const = 0;
  // As `search`, over the distinct stored ids of `allowlist` only (ids that
  // are not stored are ignored).
  [[nodiscard]] virtual SearchResult search_filtered(std::span<const float> query, std::size_t k,
                                                     std::span<const std::uint64_t> allowlist) const = 0;
  [[nodiscard]] virtual std::size_t dim() const = 0;
  [[nodiscard]] virtual std::size_t len() const = 0;
  [[nodiscard]] virtual bool is_empty() const = 0;
  // Writes the whole index as a version 3 vector file: to a temporary sibling
  // that then replaces `path`, so a crash leaves the old file or the new one.
  [[nodiscard]] virtual std::expected<void, IoError> save(const std::filesystem::path& path) const = 0;
  // The same file's bytes to `fd` (open for writing, at its start), for a
  // save that holds its own temporary: syncing, renaming and closing it is
  // the caller's.
  [[nodiscard]] virtual std::expected<void, IoError> write_to(int fd) const = 0;
};

}  // namespace velmora::retrieval
