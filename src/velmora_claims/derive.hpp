#pragma once
// Identifiers derived from content, so that writing the same record twice
// yields the same identifier (and the store refuses the second append).
// Pure functions; thread-safe.
#include <string_view>

#include "hypergraph_core/ids.hpp"

namespace velmora::claims {

// BLAKE3(first || 0x00 || second); the first 16 digest bytes, big-endian.
// No bit is adjusted: derived ids do not sort by time.
[[nodiscard]] hypergraph_core::NodeId derive_node_id(std::string_view first, std::string_view second);

// BLAKE3("edge" || source text || kind || target text); first 16 bytes,
// big-endian. Pass the text of a validated SchemaKind as `kind`.
[[nodiscard]] hypergraph_core::EdgeId derive_edge_id(hypergraph_core::NodeId source, std::string_view kind,
                                                     hypergraph_core::NodeId target);

}  // namespace velmora::claims
