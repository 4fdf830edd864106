// The 29 tools, in registration order: name, description, argument record,
// task support and handler. The descriptions are published to clients as
// they stand, word for word.
#include "velmora_daemon/mcp/tools/handlers.hpp"

namespace velmora::daemon::mcp {

namespace {

// Args picks both the schema that is published and the record the handler decodes, so the two
// cannot drift apart. Op is a template parameter whose type names Args, so pairing a handler with
// another tool's argument record fails to compile instead of being registered.
template <class Args, ToolOutcome (*Op)(const CallContext&, Args)>
Route make_route(const char* name, const char* description, bool task_optional = false) {
  Route r;
  r.descriptor.name = name;
  r.descriptor.description = description;
  // Looked up by argument type, not by tool, so cite_status and update_status, which share
  // EmptyArgs, ask for the same schema.
  r.descriptor.input_schema = cached_input_schema<Args>();
  // Optional lets a client choose between a task and an ordinary call. With the flag false nothing
  // is assigned, so the descriptor's own default stands.
  if (task_optional) r.descriptor.task_support = TaskSupport::Optional;
  // Each pair of Args and Op gives a function of its own, so a plain address is enough and nothing
  // has to be captured.
  r.handler = &decoded<Args, Op>;
  return r;
}

// Gives the bare true a name at the call sites; leaving the argument out means false.
constexpr bool kTask = true;

}  // namespace

// Builds a fresh router on each call. Every tool is named twice below, as the C++ handler and as
// the published string, and nothing ties the two together: renaming the function leaves the name
// clients call unchanged.
ToolRouter tool_router() {
  ToolRouter router;
  // The fields listed in the text are written by hand and have no link to what the handler
  // serialises, so a field renamed there needs the same edit here. That holds for the other texts
  // that list fields too.
  router.add_route(make_route<LibraryListArgs, velmora_library_list>(
      "velmora_library_list",
      "List every entry in the local Velmora library. Returns a JSON array of { key, title, doi, has_pdf, "
      "has_ocr, has_embedding } records \u2014 the discovery surface an LLM client uses before searching or "
      "fetching evidence."));
  // The text promises a single record, where the listing above promises an array.
  router.add_route(make_route<LibraryGetEntryArgs, velmora_library_get_entry>(
      "velmora_library_get_entry",
      "Fetch the canonical metadata record for one library entry (title, authors, doi, publisher, year, audit "
      "status, retraction flags, content sha256). The starting point for any evidence-anchored answer."));
  router.add_route(make_route<LibraryOcrBlocksArgs, velmora_library_ocr_blocks>(
      "velmora_library_ocr_blocks",
      "Return OCR blocks for a library entry as JSON. Each block carries (page, kind, text or figure metadata). "
      "Use this to pull verbatim spans you can quote with provenance anchored to (key, page, block)."));
  // The text spells out nli_top_n, so renaming that argument in RetrieveArgs has to reach this
  // string as well.
  router.add_route(make_route<RetrieveArgs, velmora_retrieve>(
      "velmora_retrieve",
      "Hybrid lexical+dense search over this workspace's claims, evidence spans, and indexed code. Returns "
      "hydrated text plus per-signal scores; the top hits also carry entailment / neutral / contradiction "
      "scores (tune how many via nli_top_n; 0 disables)."));
  // The evidenced_by edges that velmora_commit_claim is described as binding are what this
  // subgraph follows from a claim to its evidence.
  router.add_route(make_route<GetProvenanceArgs, velmora_get_provenance>(
      "velmora_get_provenance",
      "Return the evidence subgraph for a claim id: the claim, the spans/claims it is evidenced by, and the "
      "connecting edges."));
  // Of conflicts this text promises more than the tool does. An append
  // refused as already present counts as done, so the same claim comes back
  // as a successful result with its id; every failure is a JSON-RPC error
  // with its `kind` (tool_errors.hpp), and a result always has isError false
  // (tool_result.hpp). Clients of revision 2025-11-25 read a missing or false
  // isError as success, which is what they get.
  router.add_route(make_route<AuthorClaimArgs, velmora_author_claim>(
      "velmora_author_claim",
      "Append a claim (and optional evidence refs) to this workspace's hypergraph. Returns the new claim id. An "
      "append-only conflict comes back as a tool result with isError:true, not a transport failure."));
  // "Idempotent" tells clients they may repeat the call after losing an answer, so a change to the
  // handler has to keep repeats harmless.
  router.add_route(make_route<CommitClaimArgs, velmora_commit_claim>(
      "velmora_commit_claim",
      "Commit a claim: bind any supplied evidence refs as `evidenced_by` edges and mint a verification edge. "
      "Idempotent. Returns the claim id and the number of edges added."));
  // A missing model is promised as a degraded answer that says so. Turning that case into an error
  // would break clients that rely on the text.
  router.add_route(make_route<ScoreFaithfulnessArgs, velmora_score_faithfulness>(
      "velmora_score_faithfulness",
      "Score a claim's faithfulness against candidate evidence spans (entailment / neutral / contradiction) and "
      "mint observation edges. Degrades cleanly, naming the degradation, if the NLI model is unavailable.",
      kTask));
  // A successful answer does not mean the explanation agreed with the structured fields:
  // divergence is reported in the layer status, which clients have to read.
  router.add_route(make_route<RegisterFindingArgs, velmora_register_finding>(
      "velmora_register_finding",
      "Record a finding bound to a claim and/or evidence spans with explicit severity, evidence coordinates, and "
      "(optional) rule id. Returns the finding id plus the L1 / L3 / L4 enforcement-layer status. The agent's "
      "free-text explanation is checked against the structured fields' surface text; divergence is reported, "
      "not blocked."));
  // Counterpart of velmora_register_finding: a scope with neither a finding nor an attestation can
  // then be told apart from one that was scanned and had none.
  router.add_route(make_route<RegisterNoFindingsArgs, velmora_register_no_findings>(
      "velmora_register_no_findings",
      "Attest that an agent scanned a scope and produced no findings. Distinguishes a clean scan from a missing "
      "one. Returns the attestation node id."));
  // run_cite_add may wait on a metadata request and then on a PDF download, and it takes a stop
  // token, so a long call can be ended early.
  router.add_route(make_route<CiteAddArgs, cite_add>(
      "cite_add", "Add a citation by DOI / arXiv ID / ISBN to the user's library.", kTask));
  // A prefix match by its text: "smith" matches the citekey "smith2020", while "2020" does not.
  router.add_route(make_route<CiteSearchArgs, cite_search>("cite_search",
                                                           "Search the citation library by citekey prefix."));
  router.add_route(make_route<EmptyArgs, cite_status>(
      "cite_status",
      "Library health report: counts of verified / verified_non_doi / no_doi / pending_doi / drifted / "
      "missing_pdf."));
  // run_cite_sync_zotero takes a missing direction as pull, so a call without arguments sends no
  // entries to Zotero.
  router.add_route(make_route<CiteSyncZoteroArgs, cite_sync_zotero>(
      "cite_sync_zotero", "Bidirectional Zotero sync (direction: pull | push | both).", kTask));
  // Reads like a query but also writes to the library, since stale embeddings are refreshed on the
  // way. That write is why the push in run_cite_sync_zotero reads an entry again before saving it.
  router.add_route(make_route<ClaimToCitationsArgs, claim_to_citations>(
      "claim_to_citations",
      "Rank library citations by cosine similarity to a claim's embedding. Self-heals stale per-entry "
      "embeddings as a side effect.",
      kTask));
  // Matches a substring, while velmora_code_find_symbol wants the exact name: "pars" matches
  // "parse_args" here but not there.
  router.add_route(make_route<RustFindSymbolArgs, velmora_rust_find_symbol>(
      "velmora_rust_find_symbol",
      "Look up Rust symbols whose name contains the given substring across an indexed workspace. Returns a JSON "
      "array of { id, kind, name, file, line }. Pass `workspace_root` as the absolute path to the workspace "
      "whose Cargo.toml was indexed via `velmora rust index <path>`. Optional `kind` filter accepts short "
      "aliases (fn / struct / trait / impl / module / enum / type / const / static / macro / variant / field / "
      "...) or the fully-qualified `velmora.code.*` form."));
  // The substring is compared with the name of the target, not of the impl block, so a client
  // passes the trait or type it is interested in.
  router.add_route(make_route<RustFindImplsArgs, velmora_rust_find_impls>(
      "velmora_rust_find_impls",
      "List impl blocks in an indexed Rust workspace whose target trait or type name contains the given "
      "substring. Walks the `velmora.code.impls_for` edge kind. Returns a JSON array of { impl_id, impl_name, "
      "impl_file, impl_line, target_name }."));
  // The closing note limits what an empty answer means: no type or trait reference was recorded,
  // not that a function is never called.
  router.add_route(make_route<RustFindReferencesArgs, velmora_rust_find_references>(
      "velmora_rust_find_references",
      "Find Rust symbols that reference a target whose name contains the given substring. Walks the "
      "`velmora.code.references` edge kind. Returns a JSON array of { referencing_id, referencing_name, "
      "referencing_kind, referencing_file, referencing_line, target_name }. NOTE: rustdoc-JSON carries "
      "TYPE/TRAIT references, not call-site edges; for call graphs use rust-analyzer or cargo-call-stack."));
  // Draws on two stores, the code graph for the markers and the cite library for the titles, so a
  // change in either can alter the answer.
  router.add_route(make_route<RustCitesArgs, velmora_rust_cites>(
      "velmora_rust_cites",
      "List the literature a Rust symbol cites. Resolves `[@key]` doc-comment markers (recorded as "
      "velmora.code.cites edges) against the cite library, returning a JSON array of { citing: { name, kind, "
      "file, line }, cite_key, resolved, title }. Pass `workspace_root` as the indexed workspace path and "
      "`target` as a symbol-name substring."));
  // Clamping means an out-of-range k is adjusted, not refused: by the text, 0 becomes 1 and 500
  // becomes 100.
  router.add_route(make_route<RustSemanticSearchArgs, velmora_rust_semantic_search>(
      "velmora_rust_semantic_search",
      "Semantic (embedding kNN) search over an indexed Rust workspace's code: matches a natural-language query "
      "against node signatures + doc comments. Returns a JSON array of { id, kind, name, file, line, score }. "
      "Builds or refreshes the per-workspace embedding index on first use (cold builds spin up the ML worker "
      "and may take time). `k` defaults to 10 (clamped [1,100]); optional `kind` filters results (fn / struct / "
      "trait / ...)."));
  // An empty array has two readings, an index that was not built and a search that found nothing.
  // The text says so to keep clients from taking [] as proof of absence.
  router.add_route(make_route<RagQueryArgs, velmora_rag_query>(
      "velmora_rag_query",
      "Search Velmora's unified RAG index (citation library + Lean graph + indexed code) by meaning. Returns a "
      "JSON array of { corpus, project, kind, native_id, ord, score, excerpt }. Optional `corpus` "
      "(library|lean|code), `project`, and `kind` scope the search; `k` defaults to 10 (clamped [1,100]); "
      "`hybrid` fuses lexical BM25 with dense via RRF. Returns [] when the index has not been built."));
  // The text sends clients to an HTTP route to fill the graph first; this tool looks symbols up
  // and is not described as indexing.
  router.add_route(make_route<CodeFindSymbolArgs, velmora_code_find_symbol>(
      "velmora_code_find_symbol",
      "Find code symbols (functions, classes, methods, ...) by exact name in this workspace's code graph. "
      "Language-agnostic (Python / C++ / Rust / any tree-sitter language). Returns a JSON array of { id, "
      "symbol_id, name, lang, file, line, syntax_type, tier }. Index a tree first via POST "
      "/workspaces/:id/code-files. This is structural graph lookup, not an LLM."));
  // The record has the same fields as that of velmora_rag_query, so a client can parse both alike,
  // with native_id holding the symbol id here.
  router.add_route(make_route<CodeSearchArgs, velmora_code_search>(
      "velmora_code_search",
      "Search this workspace's indexed code by meaning (non-LLM hybrid BM25 + dense retrieval over the code "
      "corpus). Returns a JSON array of { corpus, project, kind, native_id, ord, score, excerpt } where "
      "native_id is the symbol id. `k` defaults to 10 (clamped [1,100]). Index a tree first via POST "
      "/workspaces/:id/code-files."));
  // Sorting by name is part of the published promise, so clients may depend on the order.
  router.add_route(make_route<RustListCratesArgs, velmora_rust_list_crates>(
      "velmora_rust_list_crates",
      "List crates known to an indexed Rust workspace, sorted by name. Returns a JSON array of { name, version, "
      "manifest_path }."));
  // The two by-kind members are objects keyed by kind, not arrays, so clients look a count up by
  // name.
  router.add_route(make_route<RustStatsArgs, velmora_rust_stats>(
      "velmora_rust_stats",
      "Return per-kind node + edge counts for an indexed Rust workspace. Returns JSON { workspace_root, "
      "store_path, total_nodes, total_edges, nodes_by_kind: { kind: count, ... }, edges_by_kind: { kind: count, "
      "... } }."));
  // A missing semantic index shows up as a status inside the envelope, so clients have to read the
  // layer status before taking an empty layer as no match.
  router.add_route(make_route<ComposeArgs, velmora_compose>(
      "velmora_compose",
      "Fan out a query across Velmora's three retrieval layers (semantic / code / Lean) and return a unified "
      "EvidencePack envelope. The semantic layer degrades cleanly to LayerStatus::Unavailable when the "
      "workspace's retrieval index is missing; the code + lean layers fan out regardless.",
      kTask));
  // The accepted kinds are repeated in the text, so a kind added to the arguments needs adding
  // here too.
  router.add_route(make_route<ReportFeedbackArgs, report_feedback>(
      "report_feedback",
      "Submit feedback (bug report, feature request, issue, or suggestion) to the Tarvex cloud server. Requires "
      "VELMORA_API_KEY. kind must be one of: bug, issue, feature, suggestion."));
  // Shares its empty argument record with cite_status; the differing Op still gives it a handler
  // of its own.
  router.add_route(make_route<EmptyArgs, update_status>(
      "update_status",
      "Return the daemon's current auto-update status: running version, latest available version (if "
      "reachable), whether an update is available, the configured mode (off/check/apply), and the target "
      "triple. Always available; never errors on network failure."));
  // Drifted or unresolved evidence is an outcome inside the report, so a successful call does not
  // by itself mean the claim held up.
  router.add_route(make_route<ClaimVerifyArgs, velmora_claim_verify>(
      "velmora_claim_verify",
      "Walk a claim's evidenced_by edges and verify each piece against its source layer (Lean decl re-ASK; "
      "PDF/code spans existence-checked). Returns the VerifyReport envelope with per-evidence outcomes (clean / "
      "drifted / unresolved / has_sorry / unknown).",
      kTask));
  return router;
}

}  // namespace velmora::daemon::mcp
