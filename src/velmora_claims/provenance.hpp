#pragma once
// The provenance walk: from one claim node, the evidence nodes its
// velmora.claim.evidenced_by edges point to and, within a depth budget, the
// chains of the claims its velmora.claim.derived_from edges point to.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"
#include "hypergraph_core/store_reader.hpp"
#include "velmora_claims/error.hpp"

namespace velmora::claims {

struct ProvenanceClaim {
  std::string node_id;
  std::string kind;
  std::string text;                    // attrs.text when a string, else ""
  std::string provenance = "manual";   // attrs.provenance when a string
  bool verified = false;               // attrs.verified when a boolean
  friend bool operator==(const ProvenanceClaim&, const ProvenanceClaim&) = default;
};

struct ProvenanceSpan {
  std::string node_id;
  std::string kind;
  std::string text;
  friend bool operator==(const ProvenanceSpan&, const ProvenanceSpan&) = default;
};

struct ProvenanceEvidence {
  std::string edge_id;
  ProvenanceSpan span;
  std::string role = "supports";  // edge attrs.role when a string
  bool manual = false;            // edge attrs.manual when a boolean
  friend bool operator==(const ProvenanceEvidence&, const ProvenanceEvidence&) = default;
};

struct ProvenanceChain {
  ProvenanceClaim claim;
  std::vector<ProvenanceEvidence> evidence;
  std::vector<ProvenanceChain> derived_from;  // empty when the budget is 0
  friend bool operator==(const ProvenanceChain&, const ProvenanceChain&) = default;
};

// The chain as a JSON value: {"claim":{...},"derived_from":[...],
// "evidence":[{"edge_id","manual","role","span":{...}}]}; no key is left out
// and no value is null.
[[nodiscard]] nlohmann::json to_json(const ProvenanceChain& chain);
// The same, its strings moved rather than copied.
[[nodiscard]] nlohmann::json to_json(ProvenanceChain&& chain);

// Walks `claim` (any node; its kind is not examined). Outgoing edges are read
// once; evidence is listed at every level, derived claims are walked while
// `budget` > 0 with budget - 1, following cycles until the budget runs out.
// A target that is not stored is skipped; one whose row cannot be read is
// skipped with a warning. Errors: Substrate when edges_from fails or a target
// row does not convert. Reads only, through one StoreReader for the whole
// walk (its statements prepared once, its reads in runs of a few
// milliseconds, each under the store's lock). Thread-safe.
[[nodiscard]] std::expected<ProvenanceChain, ClaimsError> walk_provenance(const hypergraph_core::HypergraphStore& store,
                                                                         const hypergraph_core::Node& claim,
                                                                         std::uint8_t budget);
// The same through the caller's reader (one thread at a time).
[[nodiscard]] std::expected<ProvenanceChain, ClaimsError> walk_provenance(hypergraph_core::StoreReader& reader,
                                                                         const hypergraph_core::Node& claim,
                                                                         std::uint8_t budget);

}  // namespace velmora::claims
