/*
 * Turns one graph node into at most one unit draft, through three gates: the kind, the presence of
 * a text, and a text that isn't blank. Failing a gate gives no draft rather than an error, so
 * callers simply skip the node.
 */
#include "velmora_rag/workspace_drafts.hpp"

#include <algorithm>
#include <string>

#include "velmora_rag/internal/text.hpp"

namespace velmora::rag {

namespace {

namespace hc = hypergraph_core;

bool is_code_item(std::string_view kind) {
  return std::find(claims::kCodeItemKinds.begin(), claims::kCodeItemKinds.end(), kind) != claims::kCodeItemKinds.end();
}

bool is_indexable(std::string_view kind) {
  return std::find(kIndexableNodeKinds.begin(), kIndexableNodeKinds.end(), kind) != kIndexableNodeKinds.end();
}

std::optional<std::string> node_text(const hc::Node& node) {
  const auto& attrs = node.attrs;
  if (!attrs.is_object()) return std::nullopt;
  if (!is_code_item(node.kind.str())) {
    auto it = attrs.find("text");
    if (it == attrs.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::string canonical;
  if (auto it = attrs.find("canonical_path"); it != attrs.end() && it->is_string()) canonical = it->get<std::string>();
  std::string signature;
  if (auto it = attrs.find("signature_summary"); it != attrs.end() && it->is_string())
    signature = it->get<std::string>();
  // A summary without a path still gets the separator: "fn f()" alone yields "fn f() ". The
  // content hash covers that space, so changing the join changes the hashes of code items.
  if (!signature.empty()) return signature + " " + canonical;
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

}  // namespace

std::optional<UnitDraft> workspace_unit_drafts(hc::WorkspaceId workspace, const hc::Node& node) {
  if (!is_indexable(node.kind.str())) return std::nullopt;
  auto text = node_text(node);
  // Trimming serves only this test; the draft and its hash take the text with its outer white
  // space.
  if (!text || internal::trim_unicode_white_space(*text).empty()) return std::nullopt;
  return new_unit_draft(Corpus::Workspace, workspace.to_string(), node.kind.str(), node.id.to_string(), 0,
                        std::move(*text));
}

}  // namespace velmora::rag
