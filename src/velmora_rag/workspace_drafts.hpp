#pragma once
// Which nodes of a workspace's evidence graph become units of the unified
// index, and with which text: claims, PDF spans and documentation blocks by
// their text, code items by their signature and path. Pure; thread-safe.
#include <array>
#include <optional>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

// The eleven node kinds that yield a unit, in re-index order: the claim, the
// PDF span, the documentation block, then the code items.
inline constexpr std::array<std::string_view, 11> kIndexableNodeKinds = {
    claims::kKindClaimAssertion, claims::kKindEvidencePdfSpan, claims::kKindCodeDocBlock, claims::kCodeItemKinds[0],
    claims::kCodeItemKinds[1],   claims::kCodeItemKinds[2],    claims::kCodeItemKinds[3], claims::kCodeItemKinds[4],
    claims::kCodeItemKinds[5],   claims::kCodeItemKinds[6],    claims::kCodeItemKinds[7]};

// The unit of a workspace node, or none: the kind must be indexable and the
// attributes an object; claims, PDF spans and doc blocks take their "text"
// string, code items "<signature_summary> <canonical_path>" (the path alone
// when the summary is not a non-empty string). A text that is blank under
// Unicode White_Space gives none; otherwise it is kept untrimmed. The draft:
// corpus workspace, project and native_id the workspace and node id texts,
// ord 0.
[[nodiscard]] std::optional<UnitDraft> workspace_unit_drafts(hypergraph_core::WorkspaceId workspace,
                                                             const hypergraph_core::Node& node);

}  // namespace velmora::rag
