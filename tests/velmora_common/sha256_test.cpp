/*
 * Hashes each known input with the one-shot function and again through a streaming hasher, which
 * must reach the same digest from pieces.
 */
#include "velmora_common/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmora_common/hex.hpp"

namespace velmora::common {
namespace {

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
  struct Row {
    std::string input;
    const char* hex;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 16));
    EXPECT_EQ(sha256_hex(row.input), row.hex);
    Sha256Hasher h;
    // The empty row skips this loop, so its digest comes from a hasher that was never fed. 4093 is
    // no multiple of the 64-byte block, so pieces end inside blocks; the million bytes take 245
    // updates.
    for (std::size_t at = 0; at < row.input.size(); at += 4093) h.update(std::string_view(row.input).substr(at, 4093));
    EXPECT_EQ(hex_lower(h.digest()), row.hex);
    // Reading the digest does not end the hasher.
    EXPECT_EQ(hex_lower(h.digest()), row.hex);
  }
}

}  // namespace
}  // namespace velmora::common
