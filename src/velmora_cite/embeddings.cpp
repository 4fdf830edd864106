/*
 * Stores a vector of floats as a small binary file and reads it back. Both directions go through
 * put_u32 and get_u32, which fix the byte order, and floats travel as their raw 32-bit patterns.
 * The reader checks length, magic and exact size before it decodes a component, so a damaged file
 * gives an error instead of a partial vector.
 */
#include "velmora_cite/embeddings.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "velmora_cite/internal/text.hpp"
#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"

namespace velmora::cite {

namespace {

constexpr char kMagic[4] = {'V', 'L', 'E', 'M'};

// Shifting makes the output independent of the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must make sure that at + 4 bytes exist. The step through unsigned char stops a byte
// such as 0xFF from being sign-extended over the higher bits.
std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

CiteError invalid(const std::filesystem::path& path, std::string_view what) {
  return CiteError::InvalidCitekey{"embedding file " + path.string() + " " + std::string(what)};
}

}  // namespace

std::expected<void, CiteError> write_embedding(const std::filesystem::path& path, std::span<const float> vector) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(internal::io_error("cannot create directory", parent, ec.value()));
  }
  if (vector.size() > 0xFFFFFFFFull)
    return std::unexpected(CiteError::InvalidCitekey{"vector len " + std::to_string(vector.size()) + " exceeds u32"});

  std::string bytes;
  bytes.reserve(8 + 4 * vector.size());
  bytes.append(kMagic, 4);
  put_u32(bytes, static_cast<std::uint32_t>(vector.size()));
  for (float f : vector) put_u32(bytes, std::bit_cast<std::uint32_t>(f));

  // A temporary of its own per write ("<key>.bin.<random>.tmp"), so two
  // writers of one key cannot mix their bytes.
  auto written = common::write_file_atomic(path, bytes);
  if (!written) return std::unexpected(CiteError::Io{InnerError{"cannot write " + written.error().text(), 0}});
  return {};
}

std::expected<std::vector<float>, CiteError> read_embedding(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) return std::unexpected(CiteError::Io{InnerError{"cannot read " + bytes.error(), 0}});
  const std::string& b = *bytes;
  // The header must be complete before the magic and the count are read from it.
  if (b.size() < 8) return std::unexpected(invalid(path, "too short"));
  if (std::memcmp(b.data(), kMagic, 4) != 0) return std::unexpected(invalid(path, "bad magic"));
  std::uint32_t n = get_u32(b, 4);
  // Computed in 64 bits: in 32 bits a count of 2^30 would wrap to 8, and a bare header would pass
  // as complete.
  std::uint64_t expected = 8 + 4 * static_cast<std::uint64_t>(n);
  if (b.size() != expected)
    return std::unexpected(invalid(path, "size " + std::to_string(b.size()) + " != expected " +
                                             std::to_string(expected) + " for dim " + std::to_string(n)));
  // Allocated after the size check, so a false count cannot ask for more memory than the file's
  // length justifies.
  std::vector<float> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(get_u32(b, 8 + 4 * std::size_t{i}));
  return out;
}

}  // namespace velmora::cite
