#pragma once
// A library chunk: a passage of a citation-library entry that retrieval
// found, recorded as a velmora.evidence.library_chunk node so a claim can
// cite it by id. The id derives from the passage, so finding it again lands
// on the stored node. Pure; thread-safe.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_claims/drafts.hpp"

namespace velmora::claims {

struct LibraryChunk {
  std::string cite_key;     // the entry's key
  std::uint32_t ord = 0;    // the passage's place in the entry
  std::string source_kind;  // the index unit's kind
  std::string text;
};

// {cite_key, ord, source "library", source_kind, text}.
[[nodiscard]] nlohmann::json library_chunk_attrs(const LibraryChunk& chunk);
// derive_node_id("library_evidence::<cite_key>::<ord>", canonical attrs).
[[nodiscard]] hypergraph_core::NodeId library_chunk_id(const LibraryChunk& chunk);
// The node, indexed once stored, with a freshly minted creator.
[[nodiscard]] NodeDraft library_chunk_node(const LibraryChunk& chunk);

}  // namespace velmora::claims
