#pragma once
// The texts a node of the evidence graph offers: what claims, spans and
// code items say, read from their attributes. Pure; thread-safe.
#include <optional>
#include <string>

#include "hypergraph_core/records.hpp"

namespace velmora::claims {

// attrs.text when attrs is an object whose `text` is a JSON string.
[[nodiscard]] std::optional<std::string> text_attr(const hypergraph_core::Node& node);

// The node's text as evidence: attrs.text, else attrs.canonical_path (a code
// item's), each only when a JSON string.
[[nodiscard]] std::optional<std::string> evidence_text(const hypergraph_core::Node& node);

}  // namespace velmora::claims
