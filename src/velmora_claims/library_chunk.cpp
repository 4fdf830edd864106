/*
 * Builds the node draft for a library passage. The id hashes the same attributes that the node
 * stores, so a changed text, or a new attribute, gives a different id, while the creator has no
 * influence on it.
 */
#include "velmora_claims/library_chunk.hpp"

#include "hypergraph_core/canonical_json.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::claims {

nlohmann::json library_chunk_attrs(const LibraryChunk& chunk) {
  return nlohmann::json{{"text", chunk.text},
                        {"cite_key", chunk.cite_key},
                        {"ord", chunk.ord},
                        {"source_kind", chunk.source_kind},
                        {"source", "library"}};
}

hypergraph_core::NodeId library_chunk_id(const LibraryChunk& chunk) {
  const std::string key = "library_evidence::" + chunk.cite_key + "::" + std::to_string(chunk.ord);
  // Canonical JSON gives equal attributes equal bytes, which the id depends on. For key "entry1"
  // and ord 3 the first part is library_evidence::entry1::3.
  return derive_node_id(key, hypergraph_core::canonical_json(library_chunk_attrs(chunk)));
}

NodeDraft library_chunk_node(const LibraryChunk& chunk) {
  return NodeDraft{.id = library_chunk_id(chunk),
                   .kind = static_kind(kKindEvidenceLibraryChunk),
                   .attrs = library_chunk_attrs(chunk),
                   .creator = hypergraph_core::PrincipalId::mint(),
                   .indexed = true};
}

}  // namespace velmora::claims
