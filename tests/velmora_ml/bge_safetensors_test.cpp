#include "velmora_ml/bge/safetensors.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "bge_fixture.hpp"

namespace velmora::ml::bge {
namespace {

using testing::Tensor;
using testing::TempDir;
using testing::write_file;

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

  const std::size_t wrong[] = {3, 2};
  EXPECT_EQ(st->f32("a", wrong).error(), "tensor a has shape [2, 3], expected [3, 2]");
  EXPECT_EQ(st->f32("missing", wrong).error(), "missing tensor missing");
}

TEST(SafeTensors, CopiesUnalignedDataAndRefusesOtherDtypes) {
  TempDir dir;
  // Blanks after the JSON put the data one byte past a float boundary.
  std::string data(4 * 2 + 2, '\0');
  const float values[] = {1.5f, -2.0f};
  std::memcpy(data.data(), values, 8);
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
  const std::uint64_t big = 1ull << 40;
  std::memcpy(huge.data(), &big, 8);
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
    write_file(dir.path() / "bad.safetensors", c.bytes);
    auto st = SafeTensors::open(dir.path() / "bad.safetensors");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << st.error();
  }
  EXPECT_FALSE(SafeTensors::open(dir.path() / "absent.safetensors").has_value());
}

}  // namespace
}  // namespace velmora::ml::bge
