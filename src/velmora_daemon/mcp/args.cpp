// The declarations of every argument record: field order, presence, published
// defaults and the texts the client sees in each schema.
#include "velmora_daemon/mcp/args.hpp"

#include "velmora_daemon/mcp/internal/record_spec.hpp"

namespace velmora::daemon::mcp {

namespace spec {

using std::string_view;

// Scalars are shown with their value and containers by kind alone, so the text does not grow with
// what an array or object holds. The boolean true gives "a boolean true", null gives "null", and a
// list of a thousand items is still "an array".
std::string describe(const json& v) {
  // The switch goes by the stored type, not by what the value could convert to, so the string "5"
  // is described as a string and never as an integer.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("a boolean ") + (v.get<bool>() ? "true" : "false");
    // The case label has already settled the type, which get<bool>() needs, since it throws on a
    // value of another type. The parentheses keep the choice between the two words apart from the
    // concatenation before it.
    case json::value_t::string: return "a string " + v.dump();
    // The library keeps a parsed 5 as unsigned and a parsed -1 as signed. The difference means
    // nothing to a reader of the text, so both cases share one wording: "an integer 5", "an
    // integer -1".
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return "an integer " + v.dump();
    // dump() writes a whole-valued float with its fraction, so 5.0 reads "a floating-point number
    // 5.0" and cannot be mistaken for the integer 5, which a count field accepts while refusing
    // 5.0.
    case json::value_t::number_float: return "a floating-point number " + v.dump();
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    // Takes the library's two remaining kinds, binary and discarded, neither of which is a value
    // that JSON text can spell.
    default: return "an unsupported value";
  }
}

// A suffix for a message, with its own leading space, so it can be appended without a test:
// "span_ids" gives " at `span_ids`", and an empty place gives an empty string that leaves the
// message as it was.
std::string at(std::string_view where) {
  return where.empty() ? std::string() : " at `" + std::string(where) + "`";
}

// ---------------------------------------------------------------- enums

template <>
struct Enum<claims::FindingSeverity> {
  using E = claims::FindingSeverity;
  // The published name is set by hand and differs from the C++ type's own, FindingSeverity.
  // Renaming the C++ type leaves the schema alone, while editing this string changes what clients
  // see.
  static constexpr string_view name = "FindingSeverityArg";
  static constexpr string_view description =
      "Severity tag for [`RegisterFindingArgs`]. Mirrors the engine's\n`FindingSeverity` JSON shape (`snake_case` enum).";
  // The list decides what a client may send. An enumerator added to the domain type but not here
  // is still refused, even if to_string can name it. The array's element type and size are
  // deduced, so adding a member needs no other edit.
  static constexpr std::array members = {E::Critical, E::Warning, E::Info};
  // Taken from the domain's own to_string, so the accepted strings follow any change made there
  // and cannot drift from it. A view is returned, so the text behind it has to outlive the call.
  static string_view text(E e) { return claims::to_string(e); }
};
template <>
struct Enum<claims::EvidenceCoordKind> {
  using E = claims::EvidenceCoordKind;
  static constexpr string_view name = "EvidenceCoordKindArg";
  static constexpr string_view description =
      "Kind tag for [`EvidenceCoordArgs`]. Mirrors the engine's\n`EvidenceCoordKind` JSON shape.";
  // No two members may share a text, or a client's string could no longer tell which of them is
  // meant.
  static constexpr std::array members = {E::Page, E::Line, E::FigureId, E::EquationId, E::SectionId};
  static string_view text(E e) { return claims::to_string(e); }
};
// The library also knows URLs; the tool adds by the other three only.
template <>
struct Enum<cite::IdentifierKind> {
  using E = cite::IdentifierKind;
  static constexpr string_view name = "CiteAddIdType";
  static constexpr string_view description = "Identifier kind for [`CiteAddArgs::id_type`].";
  // The subset is fixed here alone: text() below can be asked for any enumerator, but only the
  // text of a listed one is accepted from a client.
  static constexpr std::array members = {E::Doi, E::Arxiv, E::Isbn};
  static string_view text(E e) { return cite::to_string(e); }
};
template <>
struct Enum<cite::ZoteroSyncDirection> {
  using E = cite::ZoteroSyncDirection;
  static constexpr string_view name = "ZoteroDirection";
  static constexpr string_view description = "Sync direction for [`CiteSyncZoteroArgs`].";
  static constexpr std::array members = {E::Pull, E::Push, E::Both};
  // Written without a default label, so a compiler that checks switches over enumerations can
  // point out a new enumerator that has no case. Until it gets one, it would fall through to the
  // last return and read "pull", the same text as Pull.
  static string_view text(E e) {
    switch (e) {
      case E::Push: return "push";
      case E::Both: return "both";
      // Pull leaves the switch and meets the return after it, which also gives the function a
      // value to return on every path.
      case E::Pull: break;
    }
    return "pull";
  }
};
template <>
struct Enum<OcrBlockKind> {
  using E = OcrBlockKind;
  // Here the published name and the C++ name are the same, but they are not tied together:
  // renaming the enumeration leaves this string as it is.
  static constexpr string_view name = "OcrBlockKind";
  static constexpr string_view description = "Block-kind filter for `velmora_library_ocr_blocks`.";
  static constexpr std::array members = {E::Text, E::Figure, E::Equation};
  // The one place that spells these three strings: the public to_string near the end of the file
  // calls it too. As with the sync direction, the enumerator that breaks out shares its text with
  // any value that has no case, here "text".
  static string_view text(E e) {
    switch (e) {
      case E::Figure: return "figure";
      case E::Equation: return "equation";
      case E::Text: break;
    }
    return "text";
  }
};

// ---------------------------------------------------------------- readings
// What the claim tools' requests read more strictly than the wire form.

std::expected<hypergraph_core::NodeId, std::string> node_id(const std::string& text) {
  // Checks the id while the arguments are being read, so a tool handler receives a NodeId and
  // never has to deal with malformed text.
  auto id = hypergraph_core::NodeId::parse(text);
  // The parse error is wrapped in the hypergraph's own error only for its wording. The result is
  // plain text without a prefix, because the refinement that uses this reader supplies one, such
  // as "invalid claim_id: ".
  if (!id) return std::unexpected(hypergraph_core::HypergraphError::invalid_ulid(id.error()).message());
  return *id;
}

// In order; the first item that does not read ends it with the reader's text.
std::expected<std::vector<claims::EvidenceRef>, std::string> evidence_refs(const std::vector<json>& raw) {
  // The result is all or nothing. With three items of which the second does not read, the third is
  // never looked at, the first reference is dropped with this vector, and the caller gets the
  // second item's text alone. An empty list is no error and gives an empty vector.
  std::vector<claims::EvidenceRef> refs;
  // Each item gives at most one reference, so this single allocation is enough for the whole loop.
  refs.reserve(raw.size());
  for (const auto& value : raw) {
    // The field is declared as a list of raw JSON values, so decoding the record does not look at
    // the shape of an item; this call is where it is checked.
    auto ref = claims::evidence_ref_from_json(value);
    if (!ref) return std::unexpected(std::move(ref.error()));
    refs.push_back(std::move(*ref));
  }
  return refs;
}

// Used by the provenance field of AuthorClaimArgs. A label it does not name becomes a refusal that
// starts with "bad claim args: " and has the kind "claim_args". Leaving the field out, or giving
// null, is no refusal: the request then keeps its own default.
std::expected<claims::ClaimProvenance, std::string> provenance(const std::string& text) {
  return claims::claim_provenance_from_string(text);
}

// Holds the reader, the prefix of the message and the tool error's kind. GetProvenanceArgs and
// CommitClaimArgs share it, so the same malformed id is refused with the same words and kind by
// both tools. ClaimVerifyArgs does not use it: its claim_id is a different identifier and stays a
// plain string.
constexpr Refine<std::string, hypergraph_core::NodeId> kClaimId{node_id, "invalid claim_id: ", "claim_id"};

// ---------------------------------------------------------------- records

#define VELMORA_RECORD(T, DESCRIPTION)                 \
  template <>                                          \
  struct Record<T> {                                   \
    static constexpr string_view name = #T;            \
    static constexpr string_view description = DESCRIPTION; \
    static const inline auto fields = std::make_tuple(
// Closes the make_tuple call and the struct that VELMORA_RECORD opens, so the two are used only as
// a pair. What stands between them is an argument list: fields are separated by commas, and a
// comma after the last one does not compile. Their order is the record's field order, which also
// decides which of several refused values is reported.
#define VELMORA_END_RECORD \
  );                       \
  };

// The name is taken from the macro argument as written, so this publishes "EvidenceCoordArgs"
// although the type behind the alias is claims::EvidenceCoord. Two aliases of one type cannot both
// have a record, as that would define the same specialization twice. The field order counts here
// in another way too: a coordinate may also come as the array [kind, value].
VELMORA_RECORD(EvidenceCoordArgs, "One coordinate in [`RegisterFindingArgs::evidence_coords`].")
  required("kind", &EvidenceCoordArgs::kind),
  required("value", &EvidenceCoordArgs::value)
VELMORA_END_RECORD

template <>
struct Record<EmptyArgs> {
  static constexpr string_view name = "EmptyArgs";
  static constexpr string_view description =
      "The canonical empty argument record: every tool without input takes it, because each tool handler "
      "must accept one decodable argument record.";
  // With no field there is nothing to miss, and unknown keys are skipped, so both {} and {"x": 1}
  // decode to an EmptyArgs.
  static const inline auto fields = std::tuple<>();
};

// Library tools.
VELMORA_RECORD(LibraryListArgs, "Arguments accepted by `velmora_library_list`.")
  optional("limit", &LibraryListArgs::limit, "Cap on the number of entries returned. Omit for all.")
VELMORA_END_RECORD
VELMORA_RECORD(LibraryGetEntryArgs, "Arguments accepted by `velmora_library_get_entry`.")
  required("key", &LibraryGetEntryArgs::key, "Library entry key, e.g. \"zq-2024-sup-ass-pol\".")
VELMORA_END_RECORD
VELMORA_RECORD(LibraryOcrBlocksArgs, "Arguments accepted by `velmora_library_ocr_blocks`.")
  required("key", &LibraryOcrBlocksArgs::key, "Library entry key."),
  optional("page", &LibraryOcrBlocksArgs::page, "Narrow to a single 0-indexed page. Omit for all pages.",
           Publish::None, Width::U64),
  optional("kind", &LibraryOcrBlocksArgs::kind, "Filter to one block kind.")
VELMORA_END_RECORD

// Claims, evidence and findings tools.
VELMORA_RECORD(RetrieveArgs, "Arguments accepted by `velmora_retrieve`.")
  required("query", &RetrieveArgs::query, "Natural-language query."),
  optional("top_k", &RetrieveArgs::top_k, "Max hits to return (defaults to 10)."),
  optional("lex_weight", &RetrieveArgs::lex_weight, "Override the lexical-score weight (0..1)."),
  optional("dense_weight", &RetrieveArgs::dense_weight, "Override the dense-score weight (0..1)."),
  optional("nli_top_n", &RetrieveArgs::nli_top_n,
           "How many top hits also get NLI entailment scores (defaults to a small N; 0 disables).")
VELMORA_END_RECORD
VELMORA_RECORD(GetProvenanceArgs, "Arguments accepted by `velmora_get_provenance`.")
  refined<std::string>("claim_id", &GetProvenanceArgs::claim_id,
           "Claim node id (as returned by `velmora_author_claim` or `velmora_retrieve`).", Presence::Required, kClaimId)
VELMORA_END_RECORD
VELMORA_RECORD(AuthorClaimArgs,
               "Arguments accepted by `velmora_author_claim`.\n\n"
               "The nested types (evidence references and the provenance value) pass through as\n"
               "opaque JSON, so the claims component needs no schema support; the claims tool\n"
               "decodes that wire shape into the claims component's typed request.")
  required("text", &AuthorClaimArgs::text, "The claim text."),
  refined<std::vector<json>>("evidence", &AuthorClaimArgs::evidence,
            "Evidence refs to bind as `evidenced_by` edges\n(`velmora_claims::EvidenceRef` JSON shape).",
            Presence::Defaulted, {evidence_refs, "bad claim args: ", "claim_args"}),
  kept("kind", &AuthorClaimArgs::kind, "Claim node kind; defaults to `velmora.claim.assertion`."),
  refined<std::string>("provenance", &AuthorClaimArgs::provenance,
           "Provenance label: `typed`, `manual`, `ingested`, or `mined`. Defaults to `manual`.", Presence::Kept,
           {provenance, "bad claim args: ", "claim_args"}),
  kept("lang", &AuthorClaimArgs::lang, "ISO language code; defaults to `en`."),
  kept("verified", &AuthorClaimArgs::verified, "Mark the claim verified on creation; defaults to false."),
  optional("source_doc", &AuthorClaimArgs::source_doc, "Optional source document node id."),
  optional("speaker_label", &AuthorClaimArgs::speaker_label, "Optional speaker attribution label.")
VELMORA_END_RECORD
VELMORA_RECORD(CommitClaimArgs, "Arguments accepted by `velmora_commit_claim`.")
  refined<std::string>("claim_id", &CommitClaimArgs::claim_id, "Claim node id to commit.", Presence::Required, kClaimId),
  refined<std::vector<json>>("evidence", &CommitClaimArgs::evidence,
            "Additional evidence refs to bind (`velmora_claims::EvidenceRef` JSON shape).", Presence::Defaulted,
            {evidence_refs, "bad evidence: ", "evidence"}, Publish::EmptyArray)
VELMORA_END_RECORD
VELMORA_RECORD(ScoreFaithfulnessArgs, "Arguments accepted by `velmora_score_faithfulness`.")
  required("claim_id", &ScoreFaithfulnessArgs::claim_id, "Claim node id."),
  required("span_ids", &ScoreFaithfulnessArgs::span_ids, "Candidate evidence span node ids.")
VELMORA_END_RECORD
VELMORA_RECORD(RegisterFindingArgs, "Arguments accepted by `velmora_register_finding` (BYOA write).")
  required("agent", &RegisterFindingArgs::agent, "Calling agent identifier (e.g. `claude-code/0.7.4`)."),
  required("explanation", &RegisterFindingArgs::explanation,
           "Free-text explanation. L4 cross-checks entity references against\nthe structured fields; divergence is "
           "reported, not blocked."),
  required("severity", &RegisterFindingArgs::severity),
  required("evidence_coords", &RegisterFindingArgs::evidence_coords, "At least one coordinate is required."),
  optional("claim_id", &RegisterFindingArgs::claim_id, "Optional claim node id this finding is about."),
  defaulted("span_ids", &RegisterFindingArgs::span_ids, "Optional evidence span node ids."),
  optional("rule_id", &RegisterFindingArgs::rule_id,
           "Optional rule registry id; recorded as an acknowledged-rule edge.")
VELMORA_END_RECORD
VELMORA_RECORD(RegisterNoFindingsArgs, "Arguments accepted by `velmora_register_no_findings` (BYOA attestation).")
  required("agent", &RegisterNoFindingsArgs::agent, "Calling agent identifier."),
  required("scope_summary", &RegisterNoFindingsArgs::scope_summary,
           "Free-text scope description (e.g. \"Section 2.3, paragraphs 4-7\")."),
  defaulted("scope_node_ids", &RegisterNoFindingsArgs::scope_node_ids,
            "Optional structured scope: node ids the agent claims to have inspected.")
VELMORA_END_RECORD
VELMORA_RECORD(ClaimVerifyArgs,
               "Arguments accepted by `velmora_claim_verify`. Walks a single claim's\n`evidenced_by` edges and "
               "validates each piece against its source layer.")
  required("claim_id", &ClaimVerifyArgs::claim_id,
           "`claim_id` attribute (the `\\claim{<id>}{...}` first argument; NOT\nthe substrate `NodeId`)."),
  optional("workspace", &ClaimVerifyArgs::workspace, "Workspace root override; defaults to cwd via the CLI subprocess.",
           Publish::Null)
VELMORA_END_RECORD

// Citation tools.
VELMORA_RECORD(CiteAddArgs, "Arguments accepted by `cite_add`.")
  required("id", &CiteAddArgs::id, "The identifier to add (DOI, arXiv id, or ISBN)."),
  required("id_type", &CiteAddArgs::id_type)
VELMORA_END_RECORD
VELMORA_RECORD(CiteSearchArgs, "Arguments accepted by `cite_search`.")
  required("query", &CiteSearchArgs::query, "Citekey prefix or substring to search for."),
  optional("limit", &CiteSearchArgs::limit, "Cap on the number of results (default 50, min 1, max 200).",
           Publish::Null)
VELMORA_END_RECORD
VELMORA_RECORD(CiteSyncZoteroArgs, "Arguments accepted by `cite_sync_zotero`.")
  optional("direction", &CiteSyncZoteroArgs::direction, "Defaults to `pull`.")
VELMORA_END_RECORD
VELMORA_RECORD(ClaimToCitationsArgs, "Arguments accepted by `claim_to_citations`.")
  required("claim_text", &ClaimToCitationsArgs::claim_text, "The claim text to embed and rank against the library."),
  optional("project", &ClaimToCitationsArgs::project,
           "Project root containing the `summaries/` directory used to backfill\nstale entry embeddings. Omit to "
           "embed body-less summaries.",
           Publish::Null),
  optional("k", &ClaimToCitationsArgs::k, "Top-K to return (default 5, clamped to 1..=20).", Publish::Null)
VELMORA_END_RECORD

// Code-index and retrieval-index tools.
VELMORA_RECORD(RustFindSymbolArgs,
               "Arguments shared by every rust-indexer read tool.\n\nThe MCP wire has no notion of a working "
               "directory, so the caller MUST\nsupply an absolute path to the workspace root (the directory "
               "whose\n`Cargo.toml` was passed to `velmora rust index`). Use the same path you\nindexed under, or "
               "run `velmora rust index <path>` first.")
  required("workspace_root", &RustFindSymbolArgs::workspace_root, "Absolute path to the indexed Rust workspace root."),
  required("name", &RustFindSymbolArgs::name, "Substring matched against symbol names (case-sensitive)."),
  optional("kind", &RustFindSymbolArgs::kind,
           "Optional kind filter. Accepts short aliases (`fn`, `struct`, `trait`,\n`impl`, `module`, `enum`, "
           "`union`, `type_alias`, `const`, `static`,\n`macro`, `proc_macro`, `field`, `variant`, "
           "`assoc_const`,\n`assoc_type`, `trait_alias`, `crate`) or the fully-qualified\n`velmora.code.*` form. "
           "Omit to search the default set.",
           Publish::Null)
VELMORA_END_RECORD
VELMORA_RECORD(RustFindImplsArgs, "")
  required("workspace_root", &RustFindImplsArgs::workspace_root),
  required("target", &RustFindImplsArgs::target,
           "Substring matched against the trait or type name being implemented.")
VELMORA_END_RECORD
VELMORA_RECORD(RustFindReferencesArgs, "")
  required("workspace_root", &RustFindReferencesArgs::workspace_root),
  required("target", &RustFindReferencesArgs::target,
           "Substring matched against the *referenced* (target) symbol name.")
VELMORA_END_RECORD
VELMORA_RECORD(RustCitesArgs, "Arguments accepted by `velmora_rust_cites`.")
  required("workspace_root", &RustCitesArgs::workspace_root, "Absolute path to the indexed Rust workspace root."),
  required("target", &RustCitesArgs::target, "Symbol name (substring match) whose citations to list.")
VELMORA_END_RECORD
VELMORA_RECORD(RustSemanticSearchArgs, "Arguments accepted by `velmora_rust_semantic_search`.")
  required("workspace_root", &RustSemanticSearchArgs::workspace_root,
           "Absolute path to the indexed Rust workspace root."),
  required("query", &RustSemanticSearchArgs::query, "Natural-language query."),
  optional("k", &RustSemanticSearchArgs::k, "Max hits (default 10, clamped to [1, 100]).", Publish::Null),
  optional("kind", &RustSemanticSearchArgs::kind,
           "Optional kind filter (short alias like `fn`/`struct`, or fully-qualified).", Publish::Null)
VELMORA_END_RECORD
VELMORA_RECORD(RustListCratesArgs, "")
  required("workspace_root", &RustListCratesArgs::workspace_root)
VELMORA_END_RECORD
VELMORA_RECORD(RustStatsArgs, "")
  required("workspace_root", &RustStatsArgs::workspace_root)
VELMORA_END_RECORD
VELMORA_RECORD(RagQueryArgs, "Arguments accepted by `velmora_rag_query`.")
  required("text", &RagQueryArgs::text, "Free-text query."),
  optional("corpus", &RagQueryArgs::corpus, "Restrict to a corpus: `library`, `lean`, or `code`. Omit to span all.",
           Publish::Null),
  optional("project", &RagQueryArgs::project, "Restrict to a project / workspace key.", Publish::Null),
  optional("kind", &RagQueryArgs::kind, "Restrict to a unit kind (e.g. `pdf_chunk`, `lean_decl`, `code_item`).",
           Publish::Null),
  optional("k", &RagQueryArgs::k, "Top-k. Defaults to 10 (clamped [1, 100]).", Publish::Null),
  defaulted("hybrid", &RagQueryArgs::hybrid, "Fuse lexical (BM25) with dense via RRF.", Publish::False)
VELMORA_END_RECORD
VELMORA_RECORD(CodeFindSymbolArgs, "Arguments accepted by `velmora_code_find_symbol`.")
  required("name", &CodeFindSymbolArgs::name, "Exact symbol name to find (e.g. a function or class name).")
VELMORA_END_RECORD
VELMORA_RECORD(CodeSearchArgs, "Arguments accepted by `velmora_code_search`.")
  required("query", &CodeSearchArgs::query, "Natural-language description of the code you are looking for."),
  optional("k", &CodeSearchArgs::k, "Max hits (default 10, clamped to [1, 100]).", Publish::Null)
VELMORA_END_RECORD

// Composer tool.
VELMORA_RECORD(ComposeArgs,
               "Arguments accepted by `velmora_compose`. Fans the query out across the\nsemantic / code / Lean "
               "layers via [`velmora_compose::Composer`].")
  required("query", &ComposeArgs::query, "Free-text query."),
  optional("top_k_per_layer", &ComposeArgs::top_k_per_layer, "Per-layer top-k (default 5).", Publish::Null),
  optional("workspace", &ComposeArgs::workspace,
           "Workspace root override. Defaults to the MCP server's bound workspace\nroot (cwd when launched "
           "standalone). Used to locate\n`.velmora/workspace.json` for the semantic-layer lookup; the code +\nlean "
           "layers are rooted under `$HOME/.velmora/{rust,lean}`.",
           Publish::Null)
VELMORA_END_RECORD

// Service tools.
VELMORA_RECORD(ReportFeedbackArgs, "Arguments accepted by `report_feedback`.")
  required("kind", &ReportFeedbackArgs::kind, "Feedback kind: one of `bug`, `issue`, `feature`, `suggestion`."),
  required("title", &ReportFeedbackArgs::title, "Short title summarising the feedback (non-empty)."),
  required("body", &ReportFeedbackArgs::body, "Full description of the feedback (non-empty)."),
  optional("context", &ReportFeedbackArgs::context,
           "Optional JSON object of extra context keys to include with the report.\nMerged with the automatic "
           "defaults (`velmora_version`, `os`, `arch`);\ncaller keys win.",
           Publish::Null)
VELMORA_END_RECORD

#undef VELMORA_RECORD
#undef VELMORA_END_RECORD

}  // namespace spec

// Gives back the same string that decoding accepts, since both go through the Enum entry: "figure"
// from a client becomes Figure, and Figure becomes "figure" again for the reader that takes text.
std::string_view to_string(OcrBlockKind v) { return spec::Enum<OcrBlockKind>::text(v); }

// The template is declared in the header but its body is here, so other source files can use it
// only for the types instantiated at the end of this file.
template <class Args>
std::expected<Args, ArgsError> decode_args(const ToolArguments& arguments) {
  // The repeated names travel beside the value because a JSON object in memory holds one member
  // per name: after {"k": 1, "k": 2} the value alone shows a single k. A call without arguments
  // counts as an empty object, so it makes a LibraryListArgs with no limit but fails for
  // RetrieveArgs with "missing field `query`".
  return spec::decode_root<Args>(arguments.value, arguments.duplicates);
}

// Built from the same Record and Enum declarations that decoding reads, so a field added there
// appears in both. The caller owns the returned value and may change it without touching the
// cached one.
template <class Args>
nlohmann::json generate_input_schema() {
  return spec::root_schema<Args>();
}

// Per thread, so lookups never contend; the object is immutable and shared by
// every router built on the thread.
template <class Args>
std::shared_ptr<const nlohmann::json> cached_input_schema() {
  // One variable for each record type on each thread, so two record types never share a slot. Four
  // threads that look up the same type build four equal objects, and ten lookups on one thread
  // build one.
  thread_local std::shared_ptr<const nlohmann::json> cached;
  // The pointer is set only after the schema is complete. If building it throws, the slot stays
  // empty and the next lookup on the thread tries again.
  if (!cached) cached = std::make_shared<const nlohmann::json>(generate_input_schema<Args>());
  // The caller gets its own share of the object, so the schema stays valid for a holder that
  // outlives the thread and its cache.
  return cached;
}

// Emits the three templates for one record. A new tool record needs its declaration above and a
// line in the list below; without that line this file still compiles, and the code that uses the
// record fails to link. The list has to stay after the record declarations, because a
// specialization must be declared before anything instantiates it.
#define VELMORA_INSTANTIATE(T)                                                            \
  template std::expected<T, ArgsError> decode_args<T>(const ToolArguments&);              \
  template nlohmann::json generate_input_schema<T>();                                     \
  template std::shared_ptr<const nlohmann::json> cached_input_schema<T>();

// The order of the list does not matter, but each underlying type may appear once only, even under
// different aliases. EvidenceCoordArgs is not listed: it is no tool's whole argument object, but
// is read and published as a part of RegisterFindingArgs.
VELMORA_INSTANTIATE(EmptyArgs)
VELMORA_INSTANTIATE(LibraryListArgs)
VELMORA_INSTANTIATE(LibraryGetEntryArgs)
VELMORA_INSTANTIATE(LibraryOcrBlocksArgs)
VELMORA_INSTANTIATE(RetrieveArgs)
VELMORA_INSTANTIATE(GetProvenanceArgs)
VELMORA_INSTANTIATE(AuthorClaimArgs)
VELMORA_INSTANTIATE(CommitClaimArgs)
VELMORA_INSTANTIATE(ScoreFaithfulnessArgs)
VELMORA_INSTANTIATE(RegisterFindingArgs)
VELMORA_INSTANTIATE(RegisterNoFindingsArgs)
VELMORA_INSTANTIATE(ClaimVerifyArgs)
VELMORA_INSTANTIATE(CiteAddArgs)
VELMORA_INSTANTIATE(CiteSearchArgs)
VELMORA_INSTANTIATE(CiteSyncZoteroArgs)
VELMORA_INSTANTIATE(ClaimToCitationsArgs)
VELMORA_INSTANTIATE(RustFindSymbolArgs)
VELMORA_INSTANTIATE(RustFindImplsArgs)
VELMORA_INSTANTIATE(RustFindReferencesArgs)
VELMORA_INSTANTIATE(RustCitesArgs)
VELMORA_INSTANTIATE(RustSemanticSearchArgs)
VELMORA_INSTANTIATE(RustListCratesArgs)
VELMORA_INSTANTIATE(RustStatsArgs)
VELMORA_INSTANTIATE(RagQueryArgs)
VELMORA_INSTANTIATE(CodeFindSymbolArgs)
VELMORA_INSTANTIATE(CodeSearchArgs)
VELMORA_INSTANTIATE(ComposeArgs)
VELMORA_INSTANTIATE(ReportFeedbackArgs)

#undef VELMORA_INSTANTIATE

}  // namespace velmora::daemon::mcp
