/*
 * Checks the safetensors reader on files written by the tests: good ones, damaged ones and ones
 * that change after they were opened. Opening checks the header and its offsets, while f32 checks
 * name, dtype and shape and hands out the values, so each test expects its error from one of these
 * two steps. Files come either from the fixture's writer or, where the header must be odd or
 * broken, from with_header.
 */
#include "velmora_ml/bge/safetensors.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "bge_fixture.hpp"

namespace velmora::ml::bge {
namespace {

using testing::Tensor;
using testing::TempDir;
using testing::write_file;

// Puts the true length before any header text, without padding or checks, so a bad header fails
// for its content and not for its length.
std::string with_header(const std::string& header, const std::string& data) {
  std::uint64_t n = header.size();
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

TEST(SafeTensors, ReadsTensorsWithTheirShapes) {
  TempDir dir;
  std::map<std::string, Tensor> tensors{{"a", {{2, 3}, {1, 2, 3, 4, 5, 6}}}, {"b.bias", {{2}, {-1, 0.5f}}}};
  write_file(dir.path() / "m.safetensors", testing::safetensors_bytes(tensors));
  auto st = SafeTensors::open(dir.path() / "m.safetensors");
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->tensors().size(), 2u);
  const std::size_t shape_a[] = {2, 3};
  auto a = st->f32("a", shape_a);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(std::vector<float>(a->begin(), a->end()), tensors["a"].values);

  // 3 * 2 is also 6 values, so only a comparison of each dimension can tell this shape from the
  // stored one.
  const std::size_t wrong[] = {3, 2};
  EXPECT_EQ(st->f32("a", wrong).error(), "tensor a has shape [2, 3], expected [3, 2]");
  EXPECT_EQ(st->f32("missing", wrong).error(), "missing tensor missing");
}

TEST(SafeTensors, ReadsUnalignedDataAndRefusesOtherDtypes) {
  TempDir dir;
  // Blanks after the JSON put the data one byte past a float boundary.
  std::string data(4 * 2 + 2, '\0');
  const float values[] = {1.5f, -2.0f};
  std::memcpy(data.data(), values, 8);
  // Two floats take bytes 0 to 8 and a single F16 value the 2 bytes after them, which matches the
  // 10 data bytes above.
  const std::string header = R"({"f":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"h":{"dtype":"F16","shape":[1],"data_offsets":[8,10]}})";
  std::string padded = header;
  while ((8 + padded.size()) % 4 != 1) padded.push_back(' ');
  write_file(dir.path() / "m.safetensors", with_header(padded, data));
  auto st = SafeTensors::open(dir.path() / "m.safetensors");
  ASSERT_TRUE(st.has_value()) << st.error();
  const std::size_t two[] = {2}, one[] = {1};
  auto f = st->f32("f", two);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ((*f)[0], 1.5f);
  EXPECT_EQ((*f)[1], -2.0f);
  // A tensor of another dtype does not stop the file from opening; it is refused when it is asked
  // for as floats.
  EXPECT_EQ(st->f32("h", one).error(), "tensor h is F16, expected F32");
}

TEST(SafeTensors, RefusesDamagedFiles) {
  const std::string eight_bytes(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  std::string huge(8, '\0');
  // A length of 2^40 bytes would also run past the end, so the expected message shows that the
  // size limit is tested first.
  const std::uint64_t big = 1ull << 40;
  std::memcpy(huge.data(), &big, 8);
  // Each text is matched as a part of the message. The 9-byte case promises a header of 2 bytes
  // and holds 1. In the overflow case 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so a plain
  // product would miss it.
  const Case cases[] = {
      {"empty file", "", "too short"},
      {"header length past the end", with_header("{}", "").substr(0, 9), "runs past the end"},
      {"absurd header length", huge + "{}", "too large"},
      {"header not JSON", with_header("{\"a\":", ""), "not valid JSON"},
      {"header not an object", with_header("[1,2]", ""), "not a JSON object"},
      {"offsets past the data", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234"),
       "lie outside the 4 data bytes"},
      {"offsets reversed", with_header(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", "1234"), "lie outside"},
      {"size does not match the shape", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", "1234"),
       "needs 8"},
      {"shape that overflows", with_header(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", "1234"),
       "overflows"},
      {"negative dimension", with_header(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "1234"),
       "other than a size"},
      {"unknown dtype", with_header(R"({"a":{"dtype":"F31","shape":[1],"data_offsets":[0,4]}})", "1234"), "unknown dtype F31"},
      {"missing offsets", with_header(R"({"a":{"dtype":"F32","shape":[1]}})", "1234"), "data_offsets"},
      {"metadata not an object", with_header(R"({"__metadata__":3})", ""), "__metadata__"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is truncated and rewritten for each case, so nothing is left over from the one
    // before.
    write_file(dir.path() / "bad.safetensors", c.bytes);
    auto st = SafeTensors::open(dir.path() / "bad.safetensors");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << st.error();
  }
  EXPECT_FALSE(SafeTensors::open(dir.path() / "absent.safetensors").has_value());
}

// What happens to the file after it was opened: a rename over it or its
// deletion leaves the opened file readable whole; a file cut short or
// rewritten shorter fails the read with a message, never a signal.
TEST(SafeTensors, AFileChangedAfterItsOpenIsReadOrRefused) {
  TempDir dir;
  // The data section is 24 bytes: "a" takes 0 to 16 and "b" 16 to 24.
  const std::map<std::string, Tensor> tensors{{"a", {{4}, {1, 2, 3, 4}}}, {"b", {{2}, {5, 6}}}};
  const std::string bytes = testing::safetensors_bytes(tensors);
  const std::size_t four[] = {4}, two[] = {2};
  struct Case {
    const char* name;
    void (*change)(const std::filesystem::path&);
    bool readable;
  };
  const Case cases[] = {
      {"renamed over", [](const std::filesystem::path& p) {
         // The new content is written beside the file and renamed over it, so the opened file
         // itself is not modified, only its name is taken.
         write_file(p.string() + ".new", "other");
         std::filesystem::rename(p.string() + ".new", p);
       }, true},
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, true},
      {"truncated to nothing", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 0); }, false},
      {"cut inside its data", [](const std::filesystem::path& p) {
         // Taking 6 bytes off leaves 18 of 24, so "a" is still complete and "b" has 2 of its 8
         // bytes.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 6);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "m.safetensors";
    // Written again for each case, since the one before replaced, removed or shortened it.
    write_file(path, bytes);
    auto st = SafeTensors::open(path);
    ASSERT_TRUE(st.has_value()) << st.error();
    // The change falls between open and f32, so a cut file has to be noticed by the read, after
    // the header was accepted.
    c.change(path);
    auto a = st->f32("a", four);
    auto b = st->f32("b", two);
    if (c.readable) {
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, tensors.at("a").values);
      EXPECT_EQ(*b, tensors.at("b").values);
    } else {
      // Only "b" is checked, because it lies in the lost part in both cases, while the smaller cut
      // leaves the bytes of "a" in place.
      ASSERT_FALSE(b.has_value());
      EXPECT_NE(b.error().find("tensor b: "), std::string::npos) << b.error();
      EXPECT_NE(b.error().find("changed while it was read"), std::string::npos) << b.error();
    }
  }
}

}  // namespace
}  // namespace velmora::ml::bge
