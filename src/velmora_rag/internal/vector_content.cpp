/*
 * Keeps, for each unit id, the digest of the text its vector came from, and moves that map to and
 * from a binary record beside the vector file. Saving writes the vectors first, hashes the bytes
 * just written and puts that digest at the head of the record. Loading checks the record's layout
 * field by field, then hashes the vector file and fills the map only when the two digests agree.
 * In memory the entries sit in one dense array with an id-to-index map over it, and each change
 * has to keep the two in step.
 */
#include "velmora_rag/internal/vector_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "velmora_common/fs.hpp"
#include "velmora_retrieval/save_temporaries.hpp"

namespace velmora::rag::internal {

namespace {

constexpr char kMagic[4] = {'V', 'C', 'N', 'T'};
constexpr std::uint8_t kVersion = 3;
// Read as holding no vector row.
constexpr std::uint8_t kVersionWithoutRows = 2;
// The digest follows four magic bytes and one version byte, so it covers bytes 5 to 36 and the
// next field starts at 37.
constexpr std::size_t kDigestAt = 4 + 1;
constexpr std::size_t kEntry = 8 + 32;
// A model name or check vector longer than this is no record of ours.
constexpr std::uint32_t kMaxModelBytes = 4096;
// Saving cuts the check values to this limit and loading refuses a larger count, so both sides
// must keep using the same constant.
constexpr std::uint32_t kMaxCheckValues = 65536;

// Each byte's value as a hexadecimal digit, -1 for any other byte.
constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// Plain char may be signed, so without the cast a byte such as 0xE9 would become a negative index
// into the table.
int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Shifts put the low byte first whatever the host's byte order: 0x0102 is written as 02 01 and
// then six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check: the caller must already know that at + 8 bytes are there. The unsigned
// char cast keeps a high byte from sign-extending over the others.
std::uint64_t get_u64(const std::string& in, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

// The BLAKE3 digest of the bytes of `fd`, read in pieces from its start.
std::expected<ContentDigest, int> digest_of(int fd) {
  common::Blake3Hasher h;
  std::vector<std::uint8_t> buf(1 << 16);
  for (off_t at = 0;;) {
    // The offset is passed explicitly, so hashing starts at byte 0 even when the descriptor's own
    // position is at the end after a write, and that position is left unmoved.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return h.finalize();
}

std::expected<ContentDigest, int> digest_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto digest = digest_of(fd);
  ::close(fd);
  return digest;
}

RagError io_failure(const std::filesystem::path& path, int err) {
  return RagError(std::string(std::strerror(err)) + ": " + path.string());
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void VectorContent::insert_or_assign(std::uint64_t id, const ContentDigest& sha, std::int64_t row) {
  // Offers the index the entry would get if appended. An id already mapped answers its existing
  // index and is overwritten there; kNone means the offered index was taken, so the push_back must
  // follow to make it valid.
  const auto at = slots_.find_or_insert(id, static_cast<std::uint32_t>(entries_.size()));
  if (at != common::SlotMap::kNone)
    entries_[at] = {id, sha, row};
  else
    entries_.push_back({id, sha, row});
}

// An entry that already has a row number keeps it, and an id without an entry is ignored, so a
// late call cannot overwrite a known row.
void VectorContent::committed(std::uint64_t id, std::int64_t row) {
  const auto at = slots_.find(id);
  if (at != common::SlotMap::kNone && entries_[at].row == kPendingRow) entries_[at].row = row;
}

// Fills the gap with the last entry instead of shifting the rest: erasing index 1 of 4 moves entry
// 3 to index 1 and points its id there. Order is not kept, and a pointer from find() may
// afterwards show another unit's digest.
bool VectorContent::erase(std::uint64_t id) {
  const auto at = slots_.find(id);
  if (at == common::SlotMap::kNone) return false;
  slots_.erase(id);
  if (at + 1 != entries_.size()) {
    entries_[at] = entries_.back();
    slots_.set(entries_[at].id, at);
  }
  entries_.pop_back();
  return true;
}

void VectorContent::reserve(std::size_t n) {
  entries_.reserve(n);
  slots_.reserve(n);
}

std::optional<ContentDigest> parse_content_sha(std::string_view hex) {
  ContentDigest d{};
  if (hex.size() != 2 * d.size()) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

std::expected<void, RagError> save_vectors(const retrieval::DenseBackend& backend, const VectorContent& content,
                                           const std::optional<VectorsMake>& make, std::int64_t rows_held,
                                           const std::filesystem::path& root) {
  const auto path = root / kVectorFile;
  // One temporary, locked from its creation to its rename, so no start's
  // sweep takes it from under this save.
  auto temporary = retrieval::create_save_temporary(path);
  if (!temporary) return std::unexpected(io_failure(path, temporary.error()));
  auto fail = [&](RagError e) -> std::expected<void, RagError> {
    retrieval::discard_save_temporary(*temporary);
    return std::unexpected(std::move(e));
  };
  if (auto written = backend.write_to(temporary->fd); !written) return fail(RagError(written.error().text));
  // The digest of the bytes this save wrote, read through its own
  // descriptor: another daemon may replace the file at `path` at any moment.
  auto digest = digest_of(temporary->fd);
  if (!digest) return fail(io_failure(temporary->path, digest.error()));

  std::string record(kMagic, sizeof kMagic);
  record.push_back(static_cast<char>(kVersion));
  record.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  // A negative count is stored as 0, since cast to unsigned it would exceed INT64_MAX and the
  // loader would refuse the whole record.
  put_u64(record, static_cast<std::uint64_t>(std::max<std::int64_t>(rows_held, 0)));
  const std::string_view model = make ? std::string_view(make->model).substr(0, kMaxModelBytes) : std::string_view();
  const std::size_t values = make ? std::min<std::size_t>(make->check.size(), kMaxCheckValues) : 0;
  put_u32(record, static_cast<std::uint32_t>(model.size()));
  record += model;
  put_u32(record, static_cast<std::uint32_t>(values));
  for (std::size_t i = 0; i < values; ++i) put_u32(record, std::bit_cast<std::uint32_t>(make->check[i]));
  // Entries are collected apart because their count precedes them in the record and is known only
  // once ids the backend lacks have been skipped.
  std::string entries;
  std::uint64_t n = 0;
  for (const auto& [id, sha, _] : content) {
    if (!backend.contains(id)) continue;
    put_u64(entries, id);
    entries.append(reinterpret_cast<const char*>(sha.data()), sha.size());
    ++n;
  }
  put_u64(record, n);
  record += entries;

  if (auto replaced = retrieval::replace_with_save_temporary(*temporary, path); !replaced)
    return std::unexpected(io_failure(path, replaced.error()));
  // A failure here leaves the old record beside the new vectors, which its
  // digest then disowns.
  const auto record_path = root / kVectorContentFile;
  if (auto written = retrieval::write_file_locked(record_path, record); !written)
    return std::unexpected(io_failure(record_path, written.error()));
  return {};
}

VectorRecord load_vector_content(const std::filesystem::path& root) {
  VectorRecord out;
  auto record = common::read_file_bytes(root / kVectorContentFile);
  // 41 bytes is the least that lets the version byte, the digest and one u32 be read; the version
  // with a row number checks for its 8 extra bytes below.
  if (!record || record->size() < kDigestAt + 32 + 4 || std::memcmp(record->data(), kMagic, sizeof kMagic) != 0)
    return out;
  const std::string& r = *record;
  const auto version = static_cast<std::uint8_t>(r[4]);
  if (version != kVersion && version != kVersionWithoutRows) return out;
  std::size_t at = kDigestAt + 32;
  std::int64_t rows_held = 0;
  if (version == kVersion) {
    if (r.size() < at + 8 + 4) return out;
    const std::uint64_t held = get_u64(r, at);
    if (held > static_cast<std::uint64_t>(INT64_MAX)) return out;
    rows_held = static_cast<std::int64_t>(held);
    at += 8;
  }
  const std::uint32_t model_bytes = get_u32(r, at);
  at += 4;
  // The extra 4 bytes are the check vector's count, read next, so each length check also covers
  // the following fixed field.
  if (model_bytes > kMaxModelBytes || r.size() < at + model_bytes + 4) return out;
  VectorsMake make{r.substr(at, model_bytes), {}};
  at += model_bytes;
  const std::uint32_t values = get_u32(r, at);
  at += 4;
  if (values > kMaxCheckValues || r.size() < at + 4 * std::size_t{values} + 8) return out;
  make.check.reserve(values);
  for (std::uint32_t i = 0; i < values; ++i, at += 4) make.check.push_back(std::bit_cast<float>(get_u32(r, at)));
  const std::uint64_t n = get_u64(r, at);
  at += 8;
  // Dividing first keeps a huge n from overflowing n * kEntry. The size must then match exactly:
  // with 100 bytes left, n = 2 passes the division but needs 80, so the record is refused.
  if (n > (r.size() - at) / kEntry || r.size() != at + n * kEntry) return out;
  // Hashing reads the entire vector file, so it comes after the cheap layout checks.
  auto digest = digest_of_file(root / kVectorFile);
  if (!digest || std::memcmp(digest->data(), r.data() + kDigestAt, digest->size()) != 0) return out;
  // The digest binds the record to these very vector bytes, so every id in
  // it is one of theirs.
  out.content.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i, at += kEntry) {
    const std::uint64_t id = get_u64(r, at);
    ContentDigest sha;
    std::memcpy(sha.data(), r.data() + at + 8, sha.size());
    // The row defaults to 0, below any seq the registry assigns, so a later vector row for this
    // unit replaces the loaded vector.
    out.content.insert_or_assign(id, sha);
  }
  // Saved by a process that could not tell: the next check records one.
  if (!make.model.empty() || !make.check.empty()) out.make = std::move(make);
  out.rows_held = rows_held;
  return out;
}

}  // namespace velmora::rag::internal
