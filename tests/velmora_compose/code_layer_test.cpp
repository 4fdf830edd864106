/*
 * Runs the code layer against symbol indexes built on disk by the fixture, and checks the hits or
 * the error that come out. A test writes its symbols, lets go of the writer, and then queries
 * through run(). The last test needs no index, as it converts a single symbol directly.
 */
#include "velmora_compose/code_layer.hpp"

#include <gtest/gtest.h>

#include "velmora_rust_indexer/support.hpp"

namespace velmora::compose {
namespace {

class CodeLayerTest : public rust_indexer::testing::CodeIndexFixture {
 protected:
  // A query only yields an operation, which has to be started before it is awaited. The hits or
  // the error are the first part of what await gives.
  LayerResult<CodeHit> run(std::string_view q, std::size_t k) {
    CodeLayer layer{root_};
    auto op = layer.query(q, k);
    op.start(system_steady_now());
    return op.await(system_steady_now())->first;
  }
};

TEST_F(CodeLayerTest, SymbolsBecomeCodeHitsInNameOrder) {
  create_index();
  item("velmora.code.struct", "Parser", "src/parse.rs", 3);
  item("velmora.code.fn", "parse_config", "src/config.rs", 42);
  item("velmora.code.fn", "render", "src/out.rs", 1);
  writer_.reset();
  auto r = run("arse", 5);
  ASSERT_TRUE(r) << r.error().message();
  // "arse" lies inside two of the three names. Order is by byte, so 'P' puts Parser first;
  // ignoring case, '_' would sort before 'r' and parse_config would lead.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (CodeHit{"", "Parser", "velmora.code.struct", "src/parse.rs", 3, "struct Parser", std::nullopt}));
  EXPECT_EQ((*r)[1], (CodeHit{"", "parse_config", "velmora.code.fn", "src/config.rs", 42, "fn parse_config", std::nullopt}));
  auto one = run("arse", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].canonical_path, "Parser");
  auto none = run("arse", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CodeLayerTest, MissingOrBrokenIndexIsUnavailable) {
  auto r = run("x", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ComposeError::unavailable(rust_indexer::IndexerError::no_index(root_).message()));
  // The index now exists but its id does not parse; further down the id file is gone altogether.
  // Both count as unavailable, each with its own text.
  create_index("not-a-ulid\n");
  writer_.reset();
  auto bad = run("x", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ComposeError::Kind::Unavailable);
  EXPECT_TRUE(bad.error().text().starts_with("invalid workspace_id in sidecar at ")) << bad.error().text();
  std::filesystem::remove(index_dir() / "workspace_id.txt");
  auto missing = run("x", 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("missing workspace_id sidecar at ")) << missing.error().text();
}

TEST(CodeHitOf, SignatureLineAndKind) {
  rust_indexer::SymbolHit s{"id", "velmora.code.fn", "parse", "", 0};
  EXPECT_EQ(code_hit_of(s), (CodeHit{"", "parse", "velmora.code.fn", "", 0, "fn parse", std::nullopt}));
  s.kind = "other.kind";
  // The low 32 bits of this line number are all zero, so a plain narrowing would give 0; the
  // expected value is the largest 32-bit number instead.
  s.line = 1ull << 40;
  const CodeHit h = code_hit_of(s);
  EXPECT_EQ(h.signature, "other.kind parse");
  EXPECT_EQ(h.line, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velmora::compose
