#pragma once
// The node keys (hypergraph_core/node_keys.hpp) by which references that
// name evidence by its attributes find it without reading every node of its
// kind: a PDF span by its path, page and y0/y1 in thousandths, a
// documentation block by its file and first lines, a code item by its
// canonical path. A key is exactly what resolution compares, read as it
// reads it, so a node matches a reference only when it holds the
// reference's key; resolution still compares each node found.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "hypergraph_core/node_keys.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/error.hpp"

namespace velmora::claims {

// Keyed kinds: velmora.evidence.pdf_span, velmora.code.doc_block, then the
// eight code-item kinds in their search order.
[[nodiscard]] const hypergraph_core::NodeKeyRule& evidence_key_rule();
inline constexpr std::size_t kPdfSpanKeyKind = 0;
inline constexpr std::size_t kDocBlockKeyKind = 1;
inline constexpr std::size_t kFirstCodeItemKeyKind = 2;

[[nodiscard]] std::string pdf_span_key(std::string_view path, std::uint64_t page, std::int32_t y0_milli,
                                       std::int32_t y1_milli);
[[nodiscard]] std::string doc_block_key(std::string_view file, std::uint64_t line_start, std::uint64_t line_end);
// A code item's key is its canonical path as it stands.

// Brings the evidence keys of `store` up to date (a workspace store, at its
// open: a store opened for the first time since it gained many nodes keys
// them all here rather than at a claim's first evidence). Substrate on a
// store error.
[[nodiscard]] std::expected<void, ClaimsError> update_evidence_keys(const hypergraph_core::HypergraphStore& store,
                                                                    std::stop_token stop = {});

}  // namespace velmora::claims
