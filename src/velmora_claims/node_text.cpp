/*
 * Reads text attributes from a node, treating attributes that are no object, a missing member and
 * a non-string value alike as absent.
 */
#include "velmora_claims/node_text.hpp"

namespace velmora::claims {

namespace {

std::optional<std::string> string_member(const hypergraph_core::Node& node, const char* key) {
  if (!node.attrs.is_object()) return std::nullopt;
  auto it = node.attrs.find(key);
  if (it == node.attrs.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> text_attr(const hypergraph_core::Node& node) { return string_member(node, "text"); }

std::optional<std::string> evidence_text(const hypergraph_core::Node& node) {
  // An empty text string still counts as present, so the path is used only when there is no string
  // at all.
  if (auto text = string_member(node, "text")) return text;
  return string_member(node, "canonical_path");
}

}  // namespace velmora::claims
