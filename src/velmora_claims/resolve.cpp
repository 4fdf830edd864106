#include "velmora_claims/resolve.hpp"

#include <cmath>
#include <limits>

#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_ontology/lean_store.hpp"
#include "velmora_platform/env.hpp"
#include "velmora_platform/known_folders.hpp"

namespace velmora::claims {

using hypergraph_core::HypergraphError;
using hypergraph_core::HypergraphStore;
using hypergraph_core::Node;
using hypergraph_core::NodeId;
using hypergraph_core::WorkspaceId;
using nlohmann::json;

namespace {

std::unexpected<ClaimsError> unresolved(std::string text) {
  return std::unexpected(ClaimsError::unresolved_evidence(std::move(text)));
}

std::expected<std::vector<Node>, ClaimsError> nodes_of_kind(const HypergraphStore& store, WorkspaceId ws,
                                                            std::string_view kind) {
  auto nodes = store.nodes_by_kind(ws, static_kind(kind));
  if (!nodes) return std::unexpected(ClaimsError::substrate(std::move(nodes.error())));
  return std::move(*nodes);
}

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool is_string_equal(const json* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

// A non-negative JSON integer equal to `want`; a stored 3.0 is no match.
bool is_index_equal(const json* v, std::uint64_t want) {
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == want;
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i >= 0 && static_cast<std::uint64_t>(i) == want;
  }
  return false;
}

// y * 1000, rounded half away from zero, saturated to i32 (NaN gives 0).
std::optional<std::int32_t> milli(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double scaled = std::round(v->get<double>() * 1000.0);
  if (std::isnan(scaled)) return 0;
  if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(scaled);
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::NodeId& r, const HypergraphStore& store, WorkspaceId) {
  auto id = NodeId::parse(r.id);
  if (!id) return unresolved("invalid node id " + r.id + ": " + HypergraphError::invalid_ulid(id.error()).message());
  auto node = store.get_node(*id);
  if (!node) return std::unexpected(ClaimsError::substrate(std::move(node.error())));
  if (!*node) return unresolved("node " + r.id + " not found");
  return *id;
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::PdfSpan& r, const HypergraphStore& store, WorkspaceId ws) {
  auto nodes = nodes_of_kind(store, ws, kKindEvidencePdfSpan);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  for (const auto& n : *nodes) {
    if (!n.attrs.is_object()) continue;
    if (!is_index_equal(member(n.attrs, "page"), r.page)) continue;
    if (milli(member(n.attrs, "y0")) != r.y0_milli || milli(member(n.attrs, "y1")) != r.y1_milli) continue;
    if (!is_string_equal(member(n.attrs, "path"), r.path)) continue;
    return n.id;
  }
  return unresolved("no pdf_span at " + r.path + "#p" + std::to_string(r.page) + "#y" + std::to_string(r.y0_milli) + "-" +
                    std::to_string(r.y1_milli));
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::CodePath& r, const HypergraphStore& store, WorkspaceId ws) {
  for (auto kind : kCodeItemKinds) {
    auto nodes = nodes_of_kind(store, ws, kind);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (const auto& n : *nodes)
      if (is_string_equal(member(n.attrs, "canonical_path"), r.canonical_path)) return n.id;
  }
  return unresolved("no code item with path " + r.canonical_path);
}

bool first_line_equal(const json* v, std::uint32_t want) {
  return v && v->is_array() && !v->empty() && is_index_equal(&(*v)[0], want);
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::DocPath& r, const HypergraphStore& store, WorkspaceId ws) {
  auto nodes = nodes_of_kind(store, ws, kKindCodeDocBlock);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  for (const auto& n : *nodes) {
    const json* span = member(n.attrs, "span");
    if (!span || !span->is_object()) continue;
    if (is_string_equal(member(*span, "file"), r.file) && first_line_equal(member(*span, "begin"), r.line_start) &&
        first_line_equal(member(*span, "end"), r.line_end))
      return n.id;
  }
  return unresolved("no doc_block at " + r.file + ":" + std::to_string(r.line_start) + "-" + std::to_string(r.line_end));
}

std::expected<ResolvedEvidence, ClaimsError> resolve_lean(const EvidenceRef::LeanDecl& r, WorkspaceId ws,
                                                        const std::filesystem::path& home) {
  auto not_ingested = [&] {
    return std::unexpected(
        ClaimsError::unavailable("lean project `" + r.project_key + "` not ingested; run `cite lean-sync` first"));
  };
  auto store_path = lean_store_path(home, r.project_key);
  if (!store_path) return not_ingested();
  std::error_code ec;
  auto status = std::filesystem::status(*store_path, ec);
  if (ec || !std::filesystem::exists(status)) return not_ingested();

  auto lean = ontology::lean_store_open_read(*store_path);
  if (!lean) return std::unexpected(ClaimsError::invalid_shape("open tessaran store: " + lean.error().message()));

  const std::string prefix = ontology::tessaran_prefix_line();
  const std::string decl = ontology::escape_sparql_literal(r.decl_path);
  auto exists = ontology::lean_store_query(*lean, prefix + "ASK { ?d tsr:declName \"" + decl + "\" }");
  if (!exists) return std::unexpected(ClaimsError::invalid_shape("sparql exec: " + exists.error().message()));
  if (exists->form != ontology::QueryResults::Form::Boolean)
    return std::unexpected(ClaimsError::invalid_shape("ASK returned non-boolean"));
  if (!exists->boolean) return unresolved("decl `" + r.decl_path + "` in project `" + r.project_key + "`");

  auto sorry = ontology::lean_store_query(*lean, prefix + "ASK { ?d tsr:declName \"" + decl + "\" ; tsr:hasSorry true }");
  if (!sorry) return std::unexpected(ClaimsError::invalid_shape("sparql exec: " + sorry.error().message()));
  bool has_sorry = sorry->form == ontology::QueryResults::Form::Boolean && sorry->boolean;

  Node node = lean_decl_evidence_node(r.project_key, r.decl_path, *store_path, has_sorry, ws);
  const NodeId id = node.id;
  return ResolvedEvidence{.id = id, .record = std::move(node)};
}

}  // namespace

std::filesystem::path lean_home_from(const std::optional<std::string>& userprofile,
                                     const std::optional<std::filesystem::path>& profile_folder,
                                     const std::optional<std::string>& home) {
  if (userprofile && !userprofile->empty()) return *userprofile;
  if (profile_folder) return *profile_folder;
  if (home) return *home;
  return "/";
}

std::filesystem::path lean_home_dir() {
  return lean_home_from(platform::env_text("USERPROFILE"), platform::user_profile_dir(), platform::env_text("HOME"));
}

std::optional<std::filesystem::path> lean_store_path(const std::filesystem::path& home, std::string_view project_key) {
  // The key is one directory name under the Lean root, never a path.
  if (project_key.empty() || project_key == "." || project_key == ".." ||
      project_key.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::nullopt;
  return home / ".velmora/lean" / std::filesystem::path(project_key) / "store.oxi";
}

Node lean_decl_evidence_node(std::string_view project_key, std::string_view decl_path,
                             const std::filesystem::path& store_path, bool has_sorry, WorkspaceId workspace) {
  std::string first(kKindEvidenceLeanDecl);
  first += project_key;
  NodeId id = derive_node_id(first, decl_path);

  json attrs = json::object();
  attrs["project_key"] = std::string(project_key);
  attrs["decl_path"] = std::string(decl_path);
  attrs["store_path"] = store_path.string();
  attrs["has_sorry"] = has_sorry;
  auto kind = static_kind(kKindEvidenceLeanDecl);
  hypergraph_core::SchemaVersion version{0, 1};
  // Not validated against the kind registry: this record has a fixed shape.
  auto hash = hypergraph_core::content_hash(
      hypergraph_core::canonical_json(hypergraph_core::node_hashed_object(kind, version, attrs, {})));

  return Node{.id = id,
              .workspace_id = workspace,
              .kind = std::move(kind),
              .schema_version = version,
              .attrs = std::move(attrs),
              .i18n = {},
              .content_hash = std::move(hash),
              .created_at = hypergraph_core::unix_seconds_now(),
              .created_by = hypergraph_core::PrincipalId::mint()};
}

std::expected<NodeId, ClaimsError> append_lean_decl_evidence(std::string_view project_key, std::string_view decl_path,
                                                             const std::filesystem::path& store_path, bool has_sorry,
                                                             const HypergraphStore& store, WorkspaceId workspace) {
  const Node node = lean_decl_evidence_node(project_key, decl_path, store_path, has_sorry, workspace);
  auto ok = store.append_node(node);
  if (!ok && ok.error().kind() != HypergraphError::Kind::AppendOnlyViolation)
    return std::unexpected(ClaimsError::substrate(std::move(ok.error())));
  return node.id;
}

std::expected<ResolvedEvidence, ClaimsError> resolve_evidence(const EvidenceRef& ref, const HypergraphStore& store,
                                                              WorkspaceId workspace,
                                                              const std::filesystem::path& lean_home) {
  return std::visit(
      [&](const auto& r) -> std::expected<ResolvedEvidence, ClaimsError> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, EvidenceRef::LeanDecl>) {
          return resolve_lean(r, workspace, lean_home);
        } else {
          auto id = resolve(r, store, workspace);
          if (!id) return std::unexpected(std::move(id.error()));
          return ResolvedEvidence{.id = *id, .record = std::nullopt};
        }
      },
      ref.value);
}

std::expected<ResolvedEvidence, ClaimsError> resolve_evidence(const EvidenceRef& ref, const HypergraphStore& store,
                                                              WorkspaceId workspace) {
  // Only a Lean reference needs the home directory.
  if (std::holds_alternative<EvidenceRef::LeanDecl>(ref.value))
    return resolve_evidence(ref, store, workspace, lean_home_dir());
  return resolve_evidence(ref, store, workspace, std::filesystem::path());
}

std::expected<NodeId, ClaimsError> resolve_evidence_ref(const EvidenceRef& ref, const HypergraphStore& store,
                                                        WorkspaceId workspace, const std::filesystem::path& lean_home) {
  auto resolved = resolve_evidence(ref, store, workspace, lean_home);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->record) {
    auto ok = store.append_node(*resolved->record);
    if (!ok && ok.error().kind() != HypergraphError::Kind::AppendOnlyViolation)
      return std::unexpected(ClaimsError::substrate(std::move(ok.error())));
  }
  return resolved->id;
}

std::expected<NodeId, ClaimsError> resolve_evidence_ref(const EvidenceRef& ref, const HypergraphStore& store,
                                                        WorkspaceId workspace) {
  if (std::holds_alternative<EvidenceRef::LeanDecl>(ref.value))
    return resolve_evidence_ref(ref, store, workspace, lean_home_dir());
  return resolve_evidence_ref(ref, store, workspace, std::filesystem::path());
}

}  // namespace velmora::claims
