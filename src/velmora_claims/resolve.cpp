/*
 * Turns an evidence reference into a node id by dispatching on the alternative it holds.
 * References to stored nodes are parsed or searched for: a key narrows the candidates, and a
 * matcher then compares the attributes themselves. A Lean declaration is instead queried in a
 * separate store on disk, and a node is built for it with an id derived from its project and name.
 * resolve_evidence hands that node back unwritten, while resolve_evidence_ref appends it and
 * accepts that it may already be there.
 */
#include "velmora_claims/resolve.hpp"

#include <array>

#include "hypergraph_core/canonical_json.hpp"
#include "hypergraph_core/construct.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/evidence_keys.hpp"
#include "velmora_claims/internal/evidence_attrs.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_common/log.hpp"
#include "velmora_ontology/lean_store.hpp"
#include "velmora_platform/env.hpp"
#include "velmora_platform/known_folders.hpp"

namespace velmora::claims {

using hypergraph_core::HypergraphError;
using hypergraph_core::HypergraphStore;
using hypergraph_core::Node;
using hypergraph_core::NodeId;
using hypergraph_core::WorkspaceId;
using internal::first_line;
using internal::index_value;
using internal::member;
using internal::milli;
using internal::string_value;
using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "velmora_claims::resolve";

std::unexpected<ClaimsError> unresolved(std::string text) {
  return std::unexpected(ClaimsError::unresolved_evidence(std::move(text)));
}

// Whether a stored node's attributes are what a reference names.
bool pdf_span_matches(const json& attrs, const EvidenceRef::PdfSpan& r) {
  if (!attrs.is_object()) return false;
  // The page is compared as an optional, so an attribute that yields no index is unequal to every
  // page, 0 included.
  if (index_value(member(attrs, "page")) != std::optional<std::uint64_t>(r.page)) return false;
  // Both bounds are compared in the milli form the reference carries, not as raw JSON numbers.
  if (milli(member(attrs, "y0")) != r.y0_milli || milli(member(attrs, "y1")) != r.y1_milli) return false;
  const std::string* path = string_value(member(attrs, "path"));
  return path && *path == r.path;
}

bool code_item_matches(const json& attrs, const EvidenceRef::CodePath& r) {
  const std::string* path = string_value(member(attrs, "canonical_path"));
  return path && *path == r.canonical_path;
}

bool doc_block_matches(const json& attrs, const EvidenceRef::DocPath& r) {
  const json* span = member(attrs, "span");
  if (!span || !span->is_object()) return false;
  // The file sits inside the span object here, not at the top level as the path of the other two
  // kinds does.
  const std::string* file = string_value(member(*span, "file"));
  return file && *file == r.file && first_line(member(*span, "begin")) == std::optional<std::uint64_t>(r.line_start) &&
         first_line(member(*span, "end")) == std::optional<std::uint64_t>(r.line_end);
}

// The first node, in the order of `kinds` (places in the evidence key rule)
// and then in store order, that `matches`. The candidates are the nodes
// holding `key` (evidence_keys.hpp), which every match holds. Where the keys
// cannot answer (the file cannot take them), or a kind holds a node that
// does not read (which fails a read of that kind), every node of the kind
// is read and compared instead, with that read's errors.
template <class Matches>
std::expected<std::optional<NodeId>, ClaimsError> first_match(const HypergraphStore& store, WorkspaceId ws,
                                                              std::span<const std::size_t> kinds, std::string_view key,
                                                              Matches matches) {
  // The numbers in kinds are places in this rule's list. The keyed lookup takes them as they are,
  // and the full read below translates them to kind names through the same list.
  const auto& rule = evidence_key_rule();
  // The answer runs parallel to kinds: entry at belongs to kinds[at], not to place at in the rule.
  auto keyed = store.nodes_by_key(rule, ws, kinds, key);
  if (!keyed)
    VLOG_WARN(kLogTarget, "evidence keys unavailable; reading every node of the kinds",
              log::disp("error", keyed.error().message()));
  // Each kind chooses its own way. With two kinds, the first answered by keys and the second
  // holding an unreadable node, the first is settled from its candidates and the second is read
  // whole, but only if the first had no match.
  for (std::size_t at = 0; at < kinds.size(); ++at) {
    if (keyed && !(*keyed)[at].unreadable) {
      for (const auto& n : (*keyed)[at].nodes)
        if (matches(n.attrs)) return n.id;
      // No match among the candidates settles this kind, since every matching node holds the key;
      // reading the whole kind could add nothing.
      continue;
    }
    auto nodes = store.nodes_by_kind(ws, rule.kinds[kinds[at]]);
    // An error here ends the search even if a later kind might match, because skipping the kind
    // could let a later one win out of order.
    if (!nodes) return std::unexpected(ClaimsError::substrate(std::move(nodes.error())));
    for (const auto& n : *nodes)
      if (matches(n.attrs)) return n.id;
  }
  // Not finding a node is a normal result here; the callers turn it into an unresolved error that
  // names their reference.
  return std::nullopt;
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::NodeId& r, const HypergraphStore& store, WorkspaceId) {
  // Parsed before the store is asked, so malformed text is reported as an unresolved reference and
  // not as a store failure.
  auto id = NodeId::parse(r.id);
  if (!id) return unresolved("invalid node id " + r.id + ": " + HypergraphError::invalid_ulid(id.error()).message());
  auto node = store.get_node(*id);
  if (!node) return std::unexpected(ClaimsError::substrate(std::move(node.error())));
  // The read succeeded but found no row, which is kept apart from the substrate error above.
  if (!*node) return unresolved("node " + r.id + " not found");
  return *id;
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::PdfSpan& r, const HypergraphStore& store, WorkspaceId ws) {
  constexpr std::size_t kinds[] = {kPdfSpanKeyKind};
  // The key is built from the same four values the matcher compares, so key and matcher must
  // change together.
  auto found = first_match(store, ws, kinds, pdf_span_key(r.path, r.page, r.y0_milli, r.y1_milli),
                           [&](const json& attrs) { return pdf_span_matches(attrs, r); });
  if (!found) return std::unexpected(std::move(found.error()));
  // Two layers: the expected was checked above, and the optional inside it says whether a node
  // matched.
  if (*found) return **found;
  return unresolved("no pdf_span at " + r.path + "#p" + std::to_string(r.page) + "#y" + std::to_string(r.y0_milli) + "-" +
                    std::to_string(r.y1_milli));
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::CodePath& r, const HypergraphStore& store, WorkspaceId ws) {
  // Kind by kind, as the search goes: a match of an earlier kind wins, and a
  // later kind is never read whole.
  std::array<std::size_t, kCodeItemKinds.size()> kinds{};
  // The code item kinds lie side by side in the key rule, so k = 0 is the first code item place
  // and k = 1 the one after it. The order of this array decides which kind wins.
  for (std::size_t k = 0; k < kinds.size(); ++k) kinds[k] = kFirstCodeItemKeyKind + k;
  // The canonical path serves as the key unchanged; no further parts are joined to it.
  auto found = first_match(store, ws, kinds, r.canonical_path,
                           [&](const json& attrs) { return code_item_matches(attrs, r); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  return unresolved("no code item with path " + r.canonical_path);
}

std::expected<NodeId, ClaimsError> resolve(const EvidenceRef::DocPath& r, const HypergraphStore& store, WorkspaceId ws) {
  constexpr std::size_t kinds[] = {kDocBlockKeyKind};
  // The key joins the file and both line numbers, so a block that starts on the same line but ends
  // on another does not match.
  auto found = first_match(store, ws, kinds, doc_block_key(r.file, r.line_start, r.line_end),
                           [&](const json& attrs) { return doc_block_matches(attrs, r); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  return unresolved("no doc_block at " + r.file + ":" + std::to_string(r.line_start) + "-" + std::to_string(r.line_end));
}

// Checks in order that the key is usable, the store exists, it opens and the declaration is in it,
// and only then builds the node. The order decides which error a caller sees: a missing store is
// unavailable, a missing declaration is unresolved.
std::expected<ResolvedEvidence, ClaimsError> resolve_lean(const EvidenceRef::LeanDecl& r, WorkspaceId ws,
                                                        const std::filesystem::path& home) {
  // One answer for a rejected key and for a store that is not there, so both give the caller the
  // same message.
  auto not_ingested = [&] {
    return std::unexpected(
        ClaimsError::unavailable("lean project `" + r.project_key + "` not ingested; run `cite lean-sync` first"));
  };
  auto store_path = lean_store_path(home, r.project_key);
  if (!store_path) return not_ingested();
  std::error_code ec;
  // The error_code form does not throw on a file system error; such an error is answered as not
  // ingested.
  auto status = std::filesystem::status(*store_path, ec);
  if (ec || !std::filesystem::exists(status)) return not_ingested();

  auto lean = ontology::lean_store_open_read(*store_path);
  if (!lean) return std::unexpected(ClaimsError::invalid_shape("open tessaran store: " + lean.error().message()));

  const std::string prefix = ontology::tessaran_prefix_line();
  // Escaped because the name is placed inside a quoted SPARQL literal, where a bare quote would
  // end the literal early. Both queries use this same escaped text.
  const std::string decl = ontology::escape_sparql_literal(r.decl_path);
  auto exists = ontology::lean_store_query(*lean, prefix + "ASK { ?d tsr:declName \"" + decl + "\" }");
  if (!exists) return std::unexpected(ClaimsError::invalid_shape("sparql exec: " + exists.error().message()));
  if (exists->form != ontology::QueryResults::Form::Boolean)
    return std::unexpected(ClaimsError::invalid_shape("ASK returned non-boolean"));
  if (!exists->boolean) return unresolved("decl `" + r.decl_path + "` in project `" + r.project_key + "`");

  // The semicolon keeps both patterns on the same ?d, so the answer is true only if a subject with
  // this name itself has hasSorry true. A sorry on another declaration of the project does not
  // count.
  auto sorry = ontology::lean_store_query(*lean, prefix + "ASK { ?d tsr:declName \"" + decl + "\" ; tsr:hasSorry true }");
  if (!sorry) return std::unexpected(ClaimsError::invalid_shape("sparql exec: " + sorry.error().message()));
  bool has_sorry = sorry->form == ontology::QueryResults::Form::Boolean && sorry->boolean;

  Node node = lean_decl_evidence_node(r.project_key, r.decl_path, *store_path, has_sorry, ws);
  // Taken before node is moved into the result.
  const NodeId id = node.id;
  return ResolvedEvidence{.id = id, .record = std::move(node)};
}

}  // namespace

// Takes the first source that applies, in parameter order. An empty userprofile is passed over:
// with "" there, no profile folder and home "/home/u", the result is "/home/u". With no source at
// all the root is used, so the result is still an absolute path.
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

// An empty key or "." would name the Lean root itself and ".." its parent. A slash or backslash
// could split the key into several parts, a colon could name a drive on Windows, and a NUL would
// cut the path short in a C call. The explicit length 4 is needed because the character set itself
// holds a NUL, at which a plain literal would end.
std::optional<std::filesystem::path> lean_store_path(const std::filesystem::path& home, std::string_view project_key) {
  // The key is one directory name under the Lean root, never a path.
  if (project_key.empty() || project_key == "." || project_key == ".." ||
      project_key.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::nullopt;
  return home / ".velmora/lean" / std::filesystem::path(project_key) / "store.oxi";
}

Node lean_decl_evidence_node(std::string_view project_key, std::string_view decl_path,
                             const std::filesystem::path& store_path, bool has_sorry, WorkspaceId workspace) {
  // The constant kind name leads and decl_path is passed apart, so the project key cannot run into
  // the declaration. Neither store_path nor has_sorry enters the id: building the node again for
  // the same project and declaration gives the same id, and the appends below depend on that.
  std::string first(kKindEvidenceLeanDecl);
  first += project_key;
  NodeId id = derive_node_id(first, decl_path);

  json attrs = json::object();
  attrs["project_key"] = std::string(project_key);
  attrs["decl_path"] = std::string(decl_path);
  attrs["store_path"] = store_path.string();
  attrs["has_sorry"] = has_sorry;
  auto kind = static_kind(kKindEvidenceLeanDecl);
  // Held in one variable because the hash and the node must carry the same version. The hash is
  // taken while kind and attrs still hold their values; both are moved into the node afterwards.
  hypergraph_core::SchemaVersion version{0, 1};
  // Not validated against the kind registry: this record has a fixed shape.
  auto hash = hypergraph_core::content_hash(
      hypergraph_core::canonical_json(hypergraph_core::node_hashed_object(kind, version, attrs, {})));

  // The time and the creator differ on each call but stay outside the hash, so two nodes built
  // from equal arguments have equal hashes.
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
  // The id depends only on project and declaration, so a second append of the same pair meets the
  // first node. The stored node stays as it was, and its id is still the right answer.
  if (!ok && ok.error().kind() != HypergraphError::Kind::AppendOnlyViolation)
    return std::unexpected(ClaimsError::substrate(std::move(ok.error())));
  return node.id;
}

std::expected<ResolvedEvidence, ClaimsError> resolve_evidence(const EvidenceRef& ref, const HypergraphStore& store,
                                                              WorkspaceId workspace,
                                                              const std::filesystem::path& lean_home) {
  // The generic lambda is compiled once per alternative, and overload resolution on r picks the
  // matching resolve. A new alternative without an overload therefore fails to compile instead of
  // failing at run time.
  return std::visit(
      [&](const auto& r) -> std::expected<ResolvedEvidence, ClaimsError> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, EvidenceRef::LeanDecl>) {
          return resolve_lean(r, workspace, lean_home);
        } else {
          auto id = resolve(r, store, workspace);
          if (!id) return std::unexpected(std::move(id.error()));
          // An absent record tells the caller that there is nothing to append.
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
  // The empty path is only a filler: the branches for the other alternatives do not read
  // lean_home.
  return resolve_evidence(ref, store, workspace, std::filesystem::path());
}

std::expected<NodeId, ClaimsError> resolve_evidence_ref(const EvidenceRef& ref, const HypergraphStore& store,
                                                        WorkspaceId workspace, const std::filesystem::path& lean_home) {
  auto resolved = resolve_evidence(ref, store, workspace, lean_home);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Present only for a Lean declaration, so the other references cause no write.
  if (resolved->record) {
    auto ok = store.append_node(*resolved->record);
    // A repeated resolution of one declaration ends here with the node already stored, and that
    // counts as success.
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
