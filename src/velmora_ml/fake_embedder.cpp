/*
 * Stretches a text's first digest into a chain of digests, each hashing the one before it, and
 * reads the bytes as little-endian signed integers that become the components. The batch call maps
 * its texts one by one, in order, and ignores its stop token.
 */
#include "velmora_ml/fake_embedder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "velmora_common/blake3.hpp"

namespace velmora::ml {

namespace {

constexpr std::size_t kDigests = kEmbeddingDim * 4 / 32;  // 48 digests of 32 bytes

}  // namespace

Embedding FakeEmbedder::embed_one(std::string_view text) {
  std::array<std::uint8_t, kDigests * 32> bytes{};
  auto d = common::blake3(text);
  std::memcpy(bytes.data(), d.data(), d.size());
  for (std::size_t k = 1; k < kDigests; ++k) {
    d = common::blake3(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    std::memcpy(bytes.data() + k * 32, d.data(), d.size());
  }

  // Every step stays in float, in index order: the vectors are compared
  // bit for bit across machines.
  const float scale = std::ldexp(1.0f, -31);
  Embedding v(kEmbeddingDim);
  for (std::size_t i = 0; i < kEmbeddingDim; ++i) {
    const std::uint8_t* b = bytes.data() + i * 4;
    const auto u = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                   static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    // The scale of 2^-31 brings the full int32 range into -1 to 1: -2^31 gives -1, 2^30 gives 0.5.
    v[i] = static_cast<float>(static_cast<std::int32_t>(u)) * scale;
  }
  float s = 0.0f;
  for (float c : v) s += c * c;
  // The floor keeps the division below defined even if every component were zero.
  const float norm = std::max(std::sqrt(s), std::numeric_limits<float>::epsilon());
  for (float& c : v) c /= norm;
  return v;
}

EmbedResult FakeEmbedder::embed(const std::vector<std::string>& texts, std::stop_token) {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(embed_one(t));
  return out;
}

}  // namespace velmora::ml
