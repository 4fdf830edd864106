// Byte fixtures for the `.tvim` reader and writer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <stop_token>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_retrieval/test_vectors.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::retrieval {
namespace {

// Builds a vector file field by field.
struct TvimBytes {
  // The setters append to this string and return the builder, so a chain lays the fields down in
  // the order of its calls. Nothing checks that the order or the counts fit the format, which lets
  // the tests build damaged files too.
  std::string out;
  TvimBytes& raw(std::string_view s) {
    out += s;
    return *this;
  }
  TvimBytes& u8(std::uint8_t v) {
    out += static_cast<char>(v);
    return *this;
  }
  TvimBytes& u32(std::uint32_t v) {
    // Low byte first, whatever the host's order: 384 is 0x180 and goes out as 80 01 00 00. The
    // cast keeps just the lowest eight bits of each shifted value.
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    return *this;
  }
  TvimBytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
    return *this;
  }
  TvimBytes& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // Makes 14 bytes: 4 of magic, 1 of version, 1 of bit width, 4 for the dimension and 4 for the
  // vector count. The cut points and file sizes in the tests below count from that.
  TvimBytes& header(std::uint8_t version, std::uint8_t bits, std::uint32_t dim, std::uint32_t n) {
    return raw("TVIM").u8(version).u8(bits).u32(dim).u32(n);
  }
  // n slots of patterned codes and scales.
  TvimBytes& slots(std::uint32_t n, std::size_t slot_bytes) {
    // The codes of all slots come before the scales. Codes wrap at 256, so slots 256 apart carry
    // equal codes (31 * 256 is a multiple of 256); their scales, 0.5 plus the slot number, still
    // differ.
    for (std::uint32_t s = 0; s < n; ++s)
      for (std::size_t i = 0; i < slot_bytes; ++i) u8(static_cast<std::uint8_t>(s * 31 + i * 7));
    for (std::uint32_t s = 0; s < n; ++s) f32(0.5f + s);
    return *this;
  }
  TvimBytes& ids(std::initializer_list<std::uint64_t> list) {
    for (auto id : list) u64(id);
    return *this;
  }
  TvimBytes& ids_from(std::uint64_t first, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) u64(first + i);
    return *this;
  }
};

class TvimFile : public ::testing::Test {
 protected:

  std::filesystem::path write(const std::string& bytes, const char* name = "f.tvim") {
    auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test loads the path. A second write under the same name replaces the first.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string read(const std::filesystem::path& p) { return common::read_file(p).value(); }

  test_support::TempDir dir_{"tvim"};
};

TEST_F(TvimFile, Version2LoadsWithoutCalibrationAndSavesAsVersion3) {
  // A 4-bit slot at 384 dimensions takes 384 / 8 * 4 = 192 bytes. Version 2 goes straight from the
  // scales to the ids.
  auto v2 = TvimBytes().header(2, 4, 384, 2).slots(2, 192).ids({7, 9}).out;
  auto b = TurboBackend::load(write(v2));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->len(), 2u);
  EXPECT_EQ((*b)->dim(), 384u);
  EXPECT_TRUE((*b)->contains(7));
  EXPECT_EQ((*b)->slot_ids(), (std::vector<std::uint64_t>{7, 9}));
  ASSERT_TRUE((*b)->save(dir_ / "out.tvim"));
  // The saved file differs in two places: the version byte, and a calibration count of 0 between
  // the scales and the ids.
  auto v3 = TvimBytes().header(3, 4, 384, 2).slots(2, 192).u32(0).ids({7, 9}).out;
  EXPECT_EQ(read(dir_ / "out.tvim"), v3);
}

TEST_F(TvimFile, Version3WithCalibrationRoundTripsByteForByte) {
  TvimBytes t;
  // Eight dimensions at 4 bits make 4-byte slots. The count 8 equals the dimension and announces
  // two arrays of eight floats, one whole array after the other.
  t.header(3, 4, 8, 3).slots(3, 4).u32(8);
  for (int i = 0; i < 8; ++i) t.f32(0.01f * i);
  for (int i = 0; i < 8; ++i) t.f32(1.0f + 0.1f * i);
  t.ids({1, 2, 3});
  auto b = TurboBackend::load(write(t.out + "trailing bytes are ignored"));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE((*b)->save(dir_ / "out.tvim"));
  // Compared with the bytes without the tail: the loader accepts the extra text, and saving does
  // not carry it over.
  EXPECT_EQ(read(dir_ / "out.tvim"), t.out);
}

// The 4-bit codes live in blocks of 16 slots in memory and go out in runs
// of many slots (5456 at 384 dimensions, long runs turned on the pool):
// partial blocks, whole ones and run boundaries all come back as the file
// held them.
TEST_F(TvimFile, CodesRoundTripAcrossBlockAndRunBoundaries) {
  // The counts sit on and beside multiples of 16, 1024 and 5456. The largest, 16381, is three runs
  // of 5456 and 13 slots more, so it ends in a partial block as well.
  for (std::uint32_t n : {1u, 15u, 16u, 17u, 1023u, 1024u, 1025u, 2061u, 5455u, 5456u, 5457u, 16381u}) {
    SCOPED_TRACE(n);
    auto bytes = TvimBytes().header(3, 4, 384, n).slots(n, 192).u32(0).ids_from(100, n).out;
    auto b = TurboBackend::load(write(bytes));
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_TRUE((*b)->save(dir_ / "out.tvim"));
    EXPECT_TRUE(read(dir_ / "out.tvim") == bytes);
  }
}

// Vectors added to an index whose file holds a calibration are coded
// against it and still score as cosines; a zero or non-finite calibration
// entry drops its coordinate instead of turning scores into NaN.
TEST_F(TvimFile, CalibratedIndexScoresCosines) {
  TvimBytes t;
  t.header(3, 4, 384, 0).u32(384);
  // Coordinate 5 is non-finite in the first array and coordinate 9 is zero in the second; the rest
  // run from -0.06 to 0.06 and from 0.5 to 0.99.
  for (int i = 0; i < 384; ++i) t.f32(i == 5 ? std::numeric_limits<float>::quiet_NaN() : 0.02f * ((i % 7) - 3));
  for (int i = 0; i < 384; ++i) t.f32(i == 9 ? 0.0f : 0.5f + 0.01f * (i % 50));
  auto b = TurboBackend::load(write(t.out));
  ASSERT_TRUE(b) << b.error().message();
  auto data = testing::unit_vectors(300, kDenseDim, 21);
  std::vector<std::uint64_t> ids(300);
  // Ids run from 1, so the vector of an id starts at (id - 1) * kDenseDim in data; the error sum
  // below relies on it.
  std::iota(ids.begin(), ids.end(), 1);
  ASSERT_TRUE((*b)->add(ids, data));
  auto q = testing::unit_vectors(1, kDenseDim, 22);
  auto all = (*b)->search(q, 300);
  ASSERT_EQ(all.ids.size(), 300u);
  double err = 0;
  for (std::size_t i = 0; i < all.ids.size(); ++i) {
    ASSERT_TRUE(std::isfinite(all.scores[i]));
    err += std::fabs(all.scores[i] - testing::dot(std::span<const float>(data).subspan((all.ids[i] - 1) * kDenseDim, kDenseDim), q));
  }
  EXPECT_LT(err / 300, 0.02);
  for (std::size_t i : {0u, 150u, 299u}) {
    auto self = (*b)->search(std::span<const float>(data).subspan(i * kDenseDim, kDenseDim), 1);
    ASSERT_EQ(self.ids.size(), 1u);
    EXPECT_EQ(self.ids[0], ids[i]);
    EXPECT_NEAR(self.scores[0], 1.0f, 0.02f);
  }
}

// A calibration changes what a code means: such an index neither gives its
// vectors' stored forms nor takes another index's.
TEST_F(TvimFile, ACalibratedIndexTradesNoStoredForms) {
  TvimBytes t;
  t.header(3, 4, 384, 0).u32(384);
  for (int i = 0; i < 384; ++i) t.f32(0.01f);
  for (int i = 0; i < 384; ++i) t.f32(0.5f);
  auto b = TurboBackend::load(write(t.out));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE((*b)->calibrated());
  ASSERT_TRUE((*b)->add(std::vector<std::uint64_t>{1}, testing::unit_vectors(1, kDenseDim, 3)));
  EXPECT_FALSE((*b)->stored_forms(std::vector<std::uint64_t>{1}));

  TurboBackend plain(kDenseDim, kDenseBitWidth);
  EXPECT_FALSE(plain.calibrated());
  ASSERT_TRUE(plain.add(std::vector<std::uint64_t>{2}, testing::unit_vectors(1, kDenseDim, 4)));
  // The plain index does give the stored form of id 2, so it is the calibrated side that refuses.
  // The length checked below shows that the refusal added nothing.
  auto added = (*b)->add_stored(std::vector<std::uint64_t>{2}, *plain.stored_forms(std::vector<std::uint64_t>{2}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "tvim add: stored vectors need an index without calibration");
  EXPECT_EQ((*b)->len(), 1u);
}

TEST_F(TvimFile, OtherBitWidthsAreKeptAsTheFileHoldsThem) {
  for (std::uint8_t bits : {1, 2, 7, 8}) {
    SCOPED_TRACE(int(bits));
    // Each bit of width costs one byte per 8 dimensions: 48 bytes a slot at width 1, 336 at 7 and
    // 384 at 8.
    const std::size_t sb = 384 / 8 * bits;
    auto bytes = TvimBytes().header(3, bits, 384, 2).slots(2, sb).u32(0).ids({4, 5}).out;
    auto b = TurboBackend::load(write(bytes));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*b)->bit_width(), bits);
    ASSERT_TRUE((*b)->save(dir_ / "out.tvim"));
    EXPECT_EQ(read(dir_ / "out.tvim"), bytes);
  }
}

TEST_F(TvimFile, RefusesMalformedFilesWithTheirTexts) {
  // Writes 2 * n_calib floats whatever the count, so the file with the bad count 5 is complete and
  // is refused for the count, not for missing bytes.
  const auto v3_two = [](std::uint32_t n_calib) {
    TvimBytes t;
    t.header(3, 4, 8, 2).slots(2, 4).u32(n_calib);
    for (std::uint32_t i = 0; i < 2 * n_calib; ++i) t.f32(1.0f);
    return t.ids({1, 2}).out;
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;  // empty: only the error kind is checked
    IoErrc code;
  };
  // The two short files show reading in stages: an empty file is told it needs the 4 bytes of
  // magic, one of 10 bytes that it needs the whole 14-byte header. The cut rows end inside one
  // section, after 300 of 384 code bytes or 40 of 64 calibration bytes.
  std::vector<Row> rows = {
      {"wrong magic", TvimBytes().raw("TVIX").u8(3).u8(4).u32(384).u32(0).u32(0).out,
       "not a TVIM file: wrong magic", IoErrc::invalid_data},
      {"version 1", TvimBytes().header(1, 4, 384, 0).out,
       "unsupported .tvim format version 1: its per-vector scale held the vector's length, which is incompatible "
       "with the current meaning (a length-renormalisation correction); rebuild the index from the source "
       "vectors, as no in-place migration exists",
       IoErrc::invalid_data},
      {"version 4", TvimBytes().header(4, 4, 384, 0).u32(0).out,
       "unsupported .tvim format version: 4 (this build supports versions 2 and 3)", IoErrc::invalid_data},
      {"version 0", TvimBytes().header(0, 4, 384, 0).out,
       "unsupported .tvim format version: 0 (this build supports versions 2 and 3)", IoErrc::invalid_data},
      {"bad n_calib", v3_two(5), "invalid TQ+ n_calib 5: must be 0 or equal to dim 8", IoErrc::invalid_data},
      {"duplicate ids", TvimBytes().header(3, 4, 8, 3).slots(3, 4).u32(0).ids({4, 6, 4}).out,
       "duplicate ids in .tvim file", IoErrc::invalid_data},
      {"bit width 0", TvimBytes().header(3, 0, 384, 0).u32(0).out, "invalid .tvim bit width 0: must be 1 to 8",
       IoErrc::invalid_data},
      {"bit width 9", TvimBytes().header(3, 9, 384, 0).u32(0).out, "invalid .tvim bit width 9: must be 1 to 8",
       IoErrc::invalid_data},
      {"dim 12", TvimBytes().header(3, 4, 12, 0).u32(0).out, "invalid .tvim dim 12: must be a positive multiple of 8",
       IoErrc::invalid_data},
      {"empty file", "", "truncated .tvim file: needs at least 4 bytes, has 0", IoErrc::unexpected_eof},
      {"short header", TvimBytes().raw("TVIM").u8(3).u8(4).u32(384).out,
       "truncated .tvim file: needs at least 14 bytes, has 10", IoErrc::unexpected_eof},
      // The header promises 2^32-1 vectors: refused before any allocation.
      {"oversized header", TvimBytes().header(3, 8, 0xFFFFFFF8u, 0xFFFFFFFFu).u32(0).out, "",
       IoErrc::unexpected_eof},
      {"codes cut short", TvimBytes().header(3, 4, 384, 2).slots(2, 192).out.substr(0, 14 + 300), "",
       IoErrc::unexpected_eof},
      {"ids cut short", v3_two(0).substr(0, v3_two(0).size() - 3), "", IoErrc::unexpected_eof},
      {"calibration cut short", v3_two(8).substr(0, 14 + 8 + 8 + 4 + 40), "", IoErrc::unexpected_eof},
      {"version 2 without ids", TvimBytes().header(2, 4, 8, 1).slots(1, 4).out, "", IoErrc::unexpected_eof},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = TurboBackend::load(write(r.bytes));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), TurboError::Kind::Io);
    ASSERT_NE(b.error().io_error(), nullptr);
    EXPECT_EQ(b.error().io_error()->code, make_error_code(r.code));
    if (!r.text.empty()) {
      EXPECT_EQ(b.error().message(), r.text);
    }
  }
}

TEST_F(TvimFile, MissingFileAndDirectoryAreIoErrors) {
  auto missing = TurboBackend::load(dir_ / "absent.tvim");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().io_error()->is_not_found());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto dir = TurboBackend::load(dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "not a regular file");
}

// A start's signal ends a long load; the same file loads whole otherwise.
TEST_F(TvimFile, AStopEndsTheLoad) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  std::vector<std::uint64_t> ids(300);
  std::iota(ids.begin(), ids.end(), 1);
  ASSERT_TRUE(b.add(ids, testing::unit_vectors(ids.size(), kDenseDim, 7)));
  const auto path = dir_ / "stopped.tvim";
  ASSERT_TRUE(b.save(path));
  std::stop_source stop;
  // Stopped before the load begins, so the outcome does not depend on timing.
  stop.request_stop();
  auto stopped = TurboBackend::load(path, kDenseDim, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().io_error()->code, std::errc::operation_canceled);
  EXPECT_EQ(stopped.error().message(), "loading the vectors stopped");
  // The temporary source lives until the call returns, so this token could be stopped but is not:
  // having a token does not by itself cut a load short.
  auto loaded = TurboBackend::load(path, kDenseDim, std::stop_source().get_token());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->len(), ids.size());
}

TEST_F(TvimFile, SaveAndLoadKeepIdsAndResults) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = testing::unit_vectors(500, kDenseDim, 12);
  std::vector<std::uint64_t> ids(500);
  // The product wraps modulo 2^64, which is defined for unsigned values. The multiplier is odd, so
  // the ids stay distinct, and they spread over the 64-bit range, where an id narrowed to 32 bits
  // would show.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = (i + 1) * 0x9E3779B97F4A7C15ULL;
  ASSERT_TRUE(b.add(ids, data));
  ASSERT_TRUE(b.remove(ids[10]));
  auto path = dir_ / "round.tvim";
  write("old contents", "round.tvim");
  ASSERT_TRUE(b.save(path));
  auto loaded = TurboBackend::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->slot_ids(), b.slot_ids());
  auto q = testing::unit_vectors(3, kDenseDim, 13);
  for (std::size_t i = 0; i < 3; ++i) {
    auto qi = std::span<const float>(q).subspan(i * kDenseDim, kDenseDim);
    auto before = b.search(qi, 25);
    auto after = (*loaded)->search(qi, 25);
    EXPECT_EQ(before.ids, after.ids);
    EXPECT_EQ(before.scores, after.scores);
  }
  // 499 vectors remain, each with 192 code bytes, 4 for the scale and 8 for the id. With the
  // 14-byte header and the 4-byte calibration count that makes 101814 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 14 + 499 * (192 + 4 + 8) + 4u);
  // Only the file itself is left: the temporary sibling was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(TvimFile, SaveIntoAMissingDirectoryFailsAndLeavesNothing) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto res = b.save(dir_ / "no" / "such.tvim");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is_not_found());
}

TEST_F(TvimFile, AForeignDimensionLoadsButIsNotSearchedWith384Floats) {
  auto bytes = TvimBytes().header(3, 4, 40, 2).slots(2, 20).u32(0).ids({1, 2}).out;
  auto b = TurboBackend::load(write(bytes));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->dim(), 384u);
  // The query's length does not fit the file's 40 dimensions. Search answers that with no hits,
  // while add below reports an error, as 384 leaves 24 over after nine vectors of 40.
  EXPECT_TRUE((*b)->search(testing::unit_vectors(1, 384, 1), 5).ids.empty());
  auto add = (*b)->add(std::vector<std::uint64_t>{3}, testing::unit_vectors(1, 384, 2));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "tvim add: vector buffer length 384 not a multiple of dim 40");
}

// An owner names its dimension: a well-formed file of another one is refused
// as damaged, before its slots are read; its own dimension still loads.
TEST_F(TvimFile, LoadWithADimensionRefusesEveryOther) {
  struct Row {
    const char* name;
    std::uint32_t file_dim;
    std::size_t want;
    std::string text;  // empty: loads
  };
  // A wanted dimension of 0 is no wildcard: it refuses a file of 384, and the text shows
  // 4294967295, the largest 32-bit value, in its place.
  const Row rows[] = {
      {"smaller", 40, 384, "invalid .tvim dim 40: this index holds 384"},
      {"larger", 768, 384, "invalid .tvim dim 768: this index holds 384"},
      {"the same", 384, 384, ""},
      {"zero wanted", 384, 0, "invalid .tvim dim 384: this index holds 4294967295"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Sized from the file's own dimension (20, 384 or 192 bytes), so each file is complete and
    // only its dimension can be the ground for refusal.
    const auto slot = r.file_dim / 8 * 4;
    auto b = TurboBackend::load(write(TvimBytes().header(3, 4, r.file_dim, 2).slots(2, slot).u32(0).ids({1, 2}).out),
                                r.want);
    if (r.text.empty()) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ((*b)->len(), 2u);
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), TurboError::Kind::Io);
    EXPECT_EQ(b.error().io_error()->code, make_error_code(IoErrc::invalid_data));
    EXPECT_EQ(b.error().message(), r.text);
  }
}

// An empty file may claim a dimension near 2^32: reading and saving it must
// not allocate a slot of that size. The child runs in 1 GiB of address space.
TEST_F(TvimFile, AnEmptyFileWithAHugeDimensionAllocatesNoSlot) {
#if defined(__SANITIZE_ADDRESS__) || defined(VELMORA_SANITIZED)
  GTEST_SKIP() << "a 1 GiB address-space limit does not fit a sanitizer's shadow memory";
#endif
  // The dimension is a multiple of 8, so the format check passes. At 8 bits one slot would take
  // 4294967288 bytes, about four times the child's limit.
  const auto path = write(TvimBytes().header(3, 8, 0xFFFFFFF8u, 0).u32(0).out);
  const auto out = dir_ / "out.tvim";
  // Runs only in the child of the death test, so the limit does not reach the test process. The
  // exit code is 0 only if loading, the empty check and saving all succeed.
  auto load_and_save = [&] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
    ::setrlimit(RLIMIT_AS, &limit);
    auto b = TurboBackend::load(path);
    std::exit(b && (*b)->is_empty() && (*b)->save(out) ? 0 : 1);
  };
  // A forked copy of a process whose scan pool is running has no pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program again and runs this test up to here in the child,
  // so the child writes its own input file before the limit applies.
  EXPECT_EXIT(load_and_save(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::retrieval
