/*
 * Hashes an id's inputs in a fixed order with BLAKE3 and cuts the digest to 16 bytes, so any
 * change to the order or to the bytes fed in gives new ids for the same records.
 */
#include "velmora_claims/derive.hpp"

#include <algorithm>

#include "velmora_common/blake3.hpp"

namespace velmora::claims {

namespace {
template <class Id>
Id first_16(const velmora::common::Blake3Hasher& h) {
  auto digest = h.finalize();
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  return Id::from_bytes(bytes);
}
}  // namespace

hypergraph_core::NodeId derive_node_id(std::string_view first, std::string_view second) {
  velmora::common::Blake3Hasher h;
  h.update(first);
  // The zero byte marks where `first` ends: without it ("ab", "c") and ("a", "bc") would hash the
  // same bytes. The length 1 is explicit because a bare "\0" converts to an empty view.
  h.update(std::string_view("\0", 1));
  h.update(second);
  return first_16<hypergraph_core::NodeId>(h);
}

hypergraph_core::EdgeId derive_edge_id(hypergraph_core::NodeId source, std::string_view kind,
                                       hypergraph_core::NodeId target) {
  velmora::common::Blake3Hasher h;
  h.update(std::string_view("edge"));
  h.update(source.to_string());
  h.update(kind);
  h.update(target.to_string());
  return first_16<hypergraph_core::EdgeId>(h);
}

}  // namespace velmora::claims
