#pragma once
// Resolution of evidence references to evidence nodes of a workspace's
// evidence graph. PDF spans, documentation blocks and code items are looked
// up among stored nodes; a Lean declaration is checked in its project's Lean
// ontology store and recorded as a velmora.evidence.lean_decl node.
//
// Runs on the calling thread and holds no lock of its own; the store's
// mutex is taken by each store operation.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/error.hpp"
#include "velmora_claims/evidence_ref.hpp"

namespace velmora::claims {

// The node `ref` stands for. Failures (only the Lean case writes):
// - UnresolvedEvidence: "invalid node id {id}: invalid ULID: ...", "node {id}
//   not found", "no pdf_span at {path}#p{page}#y{y0}-{y1}", "no code item with
//   path {p}", "no doc_block at {file}:{start}-{end}", "decl `{d}` in project
//   `{p}`";
// - Unavailable: "lean project `{p}` not ingested; run `cite lean-sync`
//   first" (no store, or a project key that is empty, "." or "..", or holds
//   "/", "\", ":" or NUL; such a key never reaches the file system);
// - InvalidShape: "open tessaran store: ...", "sparql exec: ...", "ASK
//   returned non-boolean";
// - Substrate: any store read or append error.
// Lean stores are looked up under paths::lean_home_dir() (velmora_paths/home.hpp).
[[nodiscard]] std::expected<hypergraph_core::NodeId, ClaimsError> resolve_evidence_ref(
    const EvidenceRef& ref, const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace);

// The same with the home directory of the Lean stores given.
[[nodiscard]] std::expected<hypergraph_core::NodeId, ClaimsError> resolve_evidence_ref(
    const EvidenceRef& ref, const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace,
    const std::filesystem::path& lean_home);

// A reference resolved without writing: the evidence node's id and, for a
// Lean declaration, the node to append for it, which a write stores in the
// same transaction as its own records (absent for the other kinds, whose
// node is already stored). Failures as resolve_evidence_ref's.
struct ResolvedEvidence {
  hypergraph_core::NodeId id;
  std::optional<hypergraph_core::Node> record;
};
[[nodiscard]] std::expected<ResolvedEvidence, ClaimsError> resolve_evidence(
    const EvidenceRef& ref, const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace);
[[nodiscard]] std::expected<ResolvedEvidence, ClaimsError> resolve_evidence(
    const EvidenceRef& ref, const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace,
    const std::filesystem::path& lean_home);

// The velmora.evidence.lean_decl node: id derived from the kind name,
// project key and declaration, schema 0.1, attrs project_key, decl_path,
// store_path, has_sorry, a fresh creator.
[[nodiscard]] hypergraph_core::Node lean_decl_evidence_node(std::string_view project_key, std::string_view decl_path,
                                                            const std::filesystem::path& store_path, bool has_sorry,
                                                            hypergraph_core::WorkspaceId workspace);

// Appends lean_decl_evidence_node and returns its id; a node already stored
// under that id counts as done. Other store errors: Substrate.
[[nodiscard]] std::expected<hypergraph_core::NodeId, ClaimsError> append_lean_decl_evidence(
    std::string_view project_key, std::string_view decl_path, const std::filesystem::path& store_path, bool has_sorry,
    const hypergraph_core::HypergraphStore& store, hypergraph_core::WorkspaceId workspace);

// `<home>/.velmora/lean/<project_key>/store.oxi`, under the Lean stores'
// folder of velmora_paths/home.hpp; absent for a key that may not name a
// directory (see resolve_evidence_ref).
[[nodiscard]] std::optional<std::filesystem::path> lean_store_path(const std::filesystem::path& home,
                                                                   std::string_view project_key);

}  // namespace velmora::claims
