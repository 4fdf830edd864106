// The id of a faithfulness observation: derived from claim, span and model.
#include "velmora_claims/faithfulness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "velmora_common/blake3.hpp"

namespace velmora::claims {
namespace {

namespace hg = velmora::hypergraph_core;

// The id is the first 16 bytes of a BLAKE3 digest over the prefix, the claim id, a colon, the span
// id, a colon and the model, with nothing between prefix and claim. The input is spelled out by
// hand here, because any change to that layout would give existing observations new ids.
TEST(FaithfulnessObservationTest, EdgeIdDerivation) {
  const auto claim = hg::NodeId::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
  const auto span = hg::NodeId::parse("01BX5ZZKBKACTAV9WEVGEMMVRZ").value();
  const auto digest = common::blake3("faithfulness_observation01ARZ3NDEKTSV4RRFFQ69G5FAV:01BX5ZZKBKACTAV9WEVGEMMVRZ:m");
  std::array<std::uint8_t, 16> head{};
  std::copy_n(digest.begin(), 16, head.begin());
  EXPECT_EQ(faithfulness_edge_id(claim, span, "m"), hg::EdgeId::from_bytes(head));
  EXPECT_NE(faithfulness_edge_id(claim, span, "m"), faithfulness_edge_id(claim, span, "n"));
  // The built observation must carry the derived id, so the same claim, span and model always name
  // the same edge.
  EXPECT_EQ(faithfulness_observation(claim, span, "m", {}).id, faithfulness_edge_id(claim, span, "m"));
}

}  // namespace
}  // namespace velmora::claims
