/*
 * Checks the BLAKE3 hash in three ways: against fixed digests, against the b3sum program, which
 * must be installed, and by feeding the same data in pieces and at once. The inputs come from one
 * repeating byte pattern, so a length is enough to describe them.
 */
#include "velmora_common/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::common {
namespace {

// The published vectors feed bytes 0,1,...,250,0,1,... (i mod 251).
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3, PublishedVectors) {
  struct Row {
    std::string input;
    const char* hex;
  } rows[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {pattern(1), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input.size());
    EXPECT_EQ(blake3_hex(r.input), r.hex);
  }
}

// Returns an empty string when the program gives no output, which then fails the comparison with a
// real digest.
std::string b3sum(const std::string& data) {
  const test_support::TempDir dir("b3sum");
  const auto path = dir / "input";
  // The unnamed stream is destroyed at the end of this statement, so the data is flushed before
  // b3sum reads the file.
  std::ofstream(path, std::ios::binary) << data;
  std::string cmd = "b3sum --no-names " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  if (p && std::fgets(buf, sizeof buf, p)) out = buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumAcrossChunkBoundaries) {
  // BLAKE3 hashes 64-byte blocks in 1024-byte chunks; the sizes fall on and beside those edges.
  for (std::size_t n : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 65537u, 1u << 20}) {
    SCOPED_TRACE(n);
    auto data = pattern(n);
    EXPECT_EQ(blake3_hex(data), b3sum(data));
  }
}

TEST(Blake3, IncrementalEqualsOneShot) {
  auto data = pattern(100000);
  Blake3Hasher h;
  // 777 is no multiple of the block size, so updates end inside blocks; the last piece has 544
  // bytes.
  for (std::size_t i = 0; i < data.size(); i += 777) h.update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(h.finalize(), blake3(data));
}

}  // namespace
}  // namespace velmora::common
