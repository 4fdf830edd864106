/*
 * Pins the fake embedder to known numbers and checks that its ways of embedding agree. The static
 * embed_one is held to golden values and to unit length, and then serves as the reference for the
 * batch operations, so a change to its arithmetic shows up in the golden test first.
 */
#include "velmora_ml/fake_embedder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::ml {
namespace {

double norm_of(const Embedding& v) {
  double s = 0;
  // Summed in double, so that adding 384 squares brings in little rounding of its own.
  for (float c : v) s += static_cast<double>(c) * c;
  return std::sqrt(s);
}

TEST(FakeEmbedder, GoldenVectorForAbc) {
  const Embedding v = FakeEmbedder::embed_one("abc");
  ASSERT_EQ(v.size(), 384u);
  // Printed to 8 decimals; a float near 0.05 is exact to about 4e-9.
  EXPECT_NEAR(v[0], -0.05876216f, 1e-8);
  EXPECT_NEAR(v[1], 0.03620082f, 1e-8);
  EXPECT_NEAR(v[2], 0.08269970f, 1e-8);
  EXPECT_NEAR(v[3], -0.05251799f, 1e-8);
  EXPECT_NEAR(v[383], 0.04928448f, 1e-8);
}

TEST(FakeEmbedder, VectorsAreUnitLengthAndDependOnlyOnTheText) {
  for (const char* text : {"", "a", "b", "abc", "ünïcode ☃", "a much longer text with several words in it"}) {
    SCOPED_TRACE(text);
    const Embedding v = FakeEmbedder::embed_one(text);
    ASSERT_EQ(v.size(), 384u);
    EXPECT_NEAR(norm_of(v), 1.0, 1e-5);
    EXPECT_EQ(v, FakeEmbedder::embed_one(text));
  }
  EXPECT_NE(FakeEmbedder::embed_one("a"), FakeEmbedder::embed_one("b"));
}

TEST(FakeEmbedder, AllEmbedOperationsAgree) {
  FakeEmbedder e;
  // "first" appears twice to show that a text's place in the batch does not affect its vector.
  const std::vector<std::string> texts{"first", "second", "first"};
  auto plain = e.embed(texts);
  auto docs = e.embed_documents(texts);
  auto query = e.embed_query(texts);
  ASSERT_TRUE(plain && docs && query);
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[0], FakeEmbedder::embed_one("first"));
  EXPECT_EQ((*plain)[0], (*plain)[2]);
  EXPECT_EQ(*plain, *docs);
  EXPECT_EQ(*plain, *query);

  // An empty batch succeeds with an empty list and is not an error.
  auto none = e.embed({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(e.dim(), 384u);
  EXPECT_EQ(e.model_id(), "fake-embedder");
}

}  // namespace
}  // namespace velmora::ml
