/*
 * Checks that embedding vectors survive being written to a binary file and read back, that
 * malformed files are refused with an exact reason, and that a write replaces the whole file. A
 * file is the magic VLEM, a 32-bit dimension with its low byte first, and then four bytes for each
 * float. The fixture gives each test its own TempDir and takes the file of a key from
 * embedding_path.
 */
#include "velmora_cite/embeddings.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "support.hpp"
#include "velmora_cite/library.hpp"

namespace velmora::cite {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Floats are compared by their bits because == would fail a NaN that came back correctly and would
// accept 0.0 in place of -0.0.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Directory order is unspecified, hence the sort. The iterator throws when the folder does not
// exist, so a write has to come first.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& d : fs::directory_iterator(dir)) out.push_back(d.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class EmbeddingTest : public ::testing::Test {
 protected:
  fs::path path(std::string_view key) const { return embedding_path(tmp_.path(), key).value(); }
  fs::path dir() const { return tmp_.path() / "embeddings"; }
  TempDir tmp_;
};

TEST_F(EmbeddingTest, VectorsRoundTripBitForBit) {
  std::vector<float> v(384);
  // Multiples of a quarter in this range are exact in a float, so v[4] is exactly 4 * 0.5 - 17.25
  // = -15.25 and its bytes can be spelled out below.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f - 17.25f;
  v[0] = std::numeric_limits<float>::quiet_NaN();
  v[1] = -std::numeric_limits<float>::infinity();
  v[2] = -0.0f;
  v[3] = std::numeric_limits<float>::denorm_min();
  ASSERT_TRUE(write_embedding(path("k"), v));  // creates the missing directory
  std::string bytes = slurp(path("k"));
  // The header takes 8 bytes and the values 384 * 4 = 1536.
  ASSERT_EQ(bytes.size(), 1544u);
  // 384 is 0x180, stored as 80 01 00 00. The explicit length keeps the zero bytes, at which a
  // plain literal would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string("VLEM\x80\x01\x00\x00", 8));
  EXPECT_EQ(bytes.substr(8 + 4 * 4, 4), std::string("\x00\x00\x74\xc1", 4));  // v[4] = -15.25f, little-endian
  auto back = read_embedding(path("k"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(bits(*back), bits(v));
  EXPECT_EQ(names(dir()), std::vector<std::string>{"k.bin"});

  ASSERT_TRUE(write_embedding(path("e"), {}));
  EXPECT_EQ(slurp(path("e")), std::string("VLEM\0\0\0\0", 8));
  EXPECT_TRUE(read_embedding(path("e")).value().empty());
}

// The length is tested before the magic, and the magic before the size.
TEST_F(EmbeddingTest, MalformedFilesAreRefusedInOrder) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string reason;  // after "embedding file <path> "
  };
  // For dimension 3 the size must be 8 + 3 * 4 = 20. The huge dimension needs 64-bit arithmetic:
  // in 32 bits, 8 + 4 * 4294967295 would wrap to 4.
  std::vector<Row> rows = {
      {"seven bytes with magic", std::string("VLEM\x01\x00\x00", 7), "too short"},
      {"empty", "", "too short"},
      {"other magic", std::string("VLEN\0\0\0\0", 8), "bad magic"},
      {"one byte too many", std::string("VLEM\x03\0\0\0", 8) + std::string(13, '\0'), "size 21 != expected 20 for dim 3"},
      {"one byte too few", std::string("VLEM\x03\0\0\0", 8) + std::string(11, '\0'), "size 19 != expected 20 for dim 3"},
      {"huge dim", std::string("VLEM\xff\xff\xff\xff", 8), "size 8 != expected 17179869188 for dim 4294967295"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path("k"), row.bytes);
    auto got = read_embedding(path("k"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid citekey: embedding file " + path("k").string() + " " + row.reason);
    // A refused file must be left exactly as it was found.
    EXPECT_EQ(slurp(path("k")), row.bytes);
  }
  auto missing = read_embedding(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CiteError::Kind::Io);
}

TEST_F(EmbeddingTest, WritesReplaceWholeFilesAndLeaveOthersAlone) {
  ASSERT_TRUE(write_embedding(path("k"), std::vector<float>(10, 1.0f)));
  // The write must neither reuse nor remove a file that already has this temporary-looking name,
  // so both names remain afterwards.
  write_file(dir() / "k.bin.tmp", "stale temporary of an older writer");
  // One value replaces ten; bytes left over from the longer file would break the size check on
  // reading.
  ASSERT_TRUE(write_embedding(path("k"), std::vector<float>{2.0f}));
  EXPECT_EQ(bits(read_embedding(path("k")).value()), bits({2.0f}));
  EXPECT_EQ(names(dir()), (std::vector<std::string>{"k.bin", "k.bin.tmp"}));

  fs::remove_all(dir());
  ASSERT_TRUE(write_embedding(path("k"), std::vector<float>{3.0f}));
  EXPECT_EQ(bits(read_embedding(path("k")).value()), bits({3.0f}));
}

TEST_F(EmbeddingTest, FailedWriteRemovesItsTemporary) {
  // A non-empty directory cannot be replaced by a file, so the write fails late and the listing
  // shows whether its temporary was removed.
  fs::create_directories(dir() / "k.bin" / "inner");
  auto got = write_embedding(path("k"), std::vector<float>{1.0f});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
  EXPECT_EQ(names(dir()), std::vector<std::string>{"k.bin"});

  // Here the parent is a regular file, so no folder can be made in its place.
  write_file(tmp_.path() / "file", "x");
  got = write_embedding(tmp_.path() / "file" / "k.bin", std::vector<float>{1.0f});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
}

TEST_F(EmbeddingTest, ConcurrentWritersOfOneKeyNeverMixTheirBytes) {
  // This first write makes sure that the reader finds a file before any thread has finished one.
  ASSERT_TRUE(write_embedding(path("k"), std::vector<float>(64, 0.0f)));
  std::vector<std::thread> writers;
  for (int w = 1; w <= 4; ++w) {
    writers.emplace_back([this, w] {
      // Each writer fills the vector with its own number, so two different values in one read
      // would reveal a mixture of two writes.
      std::vector<float> v(64, static_cast<float>(w));
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(write_embedding(path("k"), v));
    });
  }
  for (int i = 0; i < 100; ++i) {
    auto got = read_embedding(path("k"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 64u);
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [&](float f) { return f == (*got)[0]; }));
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(names(dir()), std::vector<std::string>{"k.bin"});
}

}  // namespace
}  // namespace velmora::cite
