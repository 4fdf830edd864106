/*
 * Builds the records for authoring and committing a claim as drafts and stores none of them.
 * Authoring turns the request into attributes, derives the node id from these, and adds the
 * evidence edges; committing adds further evidence edges to a claim that exists, plus one anchor
 * node and the edge to it. Both go through the same evidence binding, and a reference that fails
 * to resolve discards the whole set of drafts.
 */
#include "velmora_claims/claim.hpp"

#include <array>
#include <utility>

#include "hypergraph_core/canonical_json.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/resolve.hpp"
#include "velmora_common/blake3.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::claims {

namespace hg = hypergraph_core;

namespace {

// Holds every enumerator and serves both directions. A new one needs a row here, or it would be
// written as "manual", and the list in the error text of claim_provenance_from_string needs it
// too.
constexpr std::array<std::pair<ClaimProvenance, std::string_view>, 4> kProvenanceNames = {{
    {ClaimProvenance::Typed, "typed"},
    {ClaimProvenance::Manual, "manual"},
    {ClaimProvenance::Ingested, "ingested"},
    {ClaimProvenance::Mined, "mined"},
}};

// Resolves every reference into an evidence edge of `claim` (and the node a
// Lean declaration brings), in order; the first failure ends it.
std::expected<void, ClaimsError> bind_evidence(RecordDrafts& drafts, hg::NodeId claim,
                                               const std::vector<EvidenceRef>& evidence, hg::WorkspaceId workspace,
                                               const hg::HypergraphStore& store,
                                               const std::optional<hg::PrincipalId>& creator) {
  for (const auto& ref : evidence) {
    auto target = resolve_evidence(ref, store, workspace);
    if (!target) return std::unexpected(std::move(target.error()));
    // A record that resolving brings along goes into `resolved`, apart from the nodes drafted
    // here; the edge needs only the target's id.
    if (target->record) drafts.resolved.push_back(std::move(*target->record));
    // Without a creator, mint() runs once per reference, so two edges of one commit get two
    // different principals. A reference given twice yields two drafts, as nothing here removes
    // duplicates.
    drafts.edges.push_back(evidence_edge(claim, target->id, creator ? *creator : hg::PrincipalId::mint()));
  }
  return {};
}

}  // namespace

std::string_view to_string(ClaimProvenance p) {
  for (const auto& [value, name] : kProvenanceNames)
    if (value == p) return name;
  return "manual";
}

std::expected<ClaimProvenance, std::string> claim_provenance_from_string(std::string_view text) {
  for (const auto& [value, name] : kProvenanceNames)
    if (name == text) return value;
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `typed`, `manual`, `ingested`, `mined`");
}

bool is_blank_claim_text(std::string_view text) { return common::trim_white_space(text).empty(); }

nlohmann::json claim_attrs(const ClaimCreateRequest& req, hg::PrincipalId speaker) {
  nlohmann::json attrs = nlohmann::json::object();
  attrs["text"] = req.text;
  attrs["speaker"] = speaker.to_string();
  attrs["provenance"] = std::string(to_string(req.provenance));
  attrs["verified"] = req.verified;
  attrs["lang"] = req.lang;
  // Written as null, not left out, so the attributes have the same six members for every claim.
  // They feed the node id, so adding or renaming a member changes the ids of claims authored
  // later.
  attrs["source_doc"] = req.source_doc ? nlohmann::json(*req.source_doc) : nlohmann::json(nullptr);
  return attrs;
}

hg::NodeId claim_node_id(hg::WorkspaceId workspace, const ClaimCreateRequest& req, hg::PrincipalId speaker,
                         const nlohmann::json& attrs) {
  // A source document replaces the speaker in the key: a text from "paper.pdf" gives
  // "<workspace>::claim::paper.pdf::<hash>". An empty source_doc still counts as present and does
  // not fall back to the speaker.
  const std::string discriminator = req.source_doc ? *req.source_doc : speaker.to_string();
  const std::string key =
      workspace.to_string() + "::claim::" + discriminator + "::" + common::blake3_hex(req.text);
  return derive_node_id(key, hg::canonical_json(attrs));
}

EdgeDraft evidence_edge(hg::NodeId claim, hg::NodeId evidence, hg::PrincipalId creator) {
  // Both attributes are constants, so "manual" is true here whatever the claim's own provenance
  // says.
  return derived_edge(static_kind(kKindClaimEvidencedBy), claim, evidence, {{"role", "supports"}, {"manual", true}},
                      creator);
}

std::expected<RecordDrafts, ClaimsError> draft_claim(const ClaimCreateRequest& req, hg::SchemaKind kind,
                                                     hg::PrincipalId speaker, hg::WorkspaceId workspace,
                                                     const hg::HypergraphStore& store) {
  // Trimming is for the test only: " x " passes and is stored and hashed with its blanks.
  if (is_blank_claim_text(req.text)) return std::unexpected(ClaimsError::invalid_shape("text is empty"));
  nlohmann::json attrs = claim_attrs(req, speaker);
  // Must come before the node draft, which moves `attrs` away.
  const hg::NodeId id = claim_node_id(workspace, req, speaker, attrs);
  RecordDrafts drafts;
  drafts.nodes.push_back(
      NodeDraft{.id = id, .kind = std::move(kind), .attrs = std::move(attrs), .creator = speaker, .indexed = true});
  if (auto bound = bind_evidence(drafts, id, req.evidence, workspace, store, speaker); !bound)
    return std::unexpected(std::move(bound.error()));
  return drafts;
}

std::expected<RecordDrafts, ClaimsError> draft_commit(hg::NodeId claim, const std::vector<EvidenceRef>& evidence,
                                                      hg::WorkspaceId workspace, const hg::HypergraphStore& store) {
  RecordDrafts drafts;
  if (auto bound = bind_evidence(drafts, claim, evidence, workspace, store, std::nullopt); !bound)
    return std::unexpected(std::move(bound.error()));
  // The anchor's kind gives no index unit, so indexing it adds nothing; it
  // is handed to the index like every node a write means to index.
  const std::string claim_text = claim.to_string();
  nlohmann::json anchor_attrs = {{"claim_id", claim_text}};
  // Key and attributes depend on the claim id alone, so committing the same claim again derives
  // the same anchor id, although the minted creator differs. The serialised text is part of the
  // input, so another way of writing it could change the id.
  const hg::NodeId anchor = derive_node_id("verification_anchor::" + claim_text, anchor_attrs.dump());
  drafts.nodes.push_back(NodeDraft{.id = anchor,
                                   .kind = kind_claim_verification_anchor(),
                                   .attrs = std::move(anchor_attrs),
                                   .creator = hg::PrincipalId::mint(),
                                   .indexed = true});
  // "now" is literal text and no clock is read, so this edge's attributes are the same for every
  // commit.
  drafts.edges.push_back(derived_edge(static_kind(kKindClaimVerification), claim, anchor, {{"verified_at", "now"}},
                                      hg::PrincipalId::mint()));
  return drafts;
}

}  // namespace velmora::claims
