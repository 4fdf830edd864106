// The tool error of each component's failure: code, message and data, one
// table per error type.
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <variant>

namespace velmora::daemon::mcp {
namespace {

using engine::EngineError;
using velmora::hypergraph_core::HypergraphError;
using nlohmann::json;
using rust_indexer::IndexerError;

// Which side is at fault decides the code. Ids the engine does not know and malformed requests
// give -32602, with kind engine_not_found or engine_bad_request, while failures beneath the engine
// give -32603 with engine_internal. The loop checks just the rows listed here, so a new
// EngineError variant needs its row added by hand.
TEST(EngineErrorToMcp, EveryVariant) {
  struct Row {
    EngineError error;
    // JSON-RPC codes: -32602 is invalid params, which a caller can correct, and -32603 is an
    // internal error.
    int code;
    // The kind tells apart errors that share a code: unknown_span and bad_request both answer
    // -32602, yet one reads engine_not_found and the other engine_bad_request.
    const char* kind;
  } rows[] = {
      {EngineError::unknown_workspace("01ARZ3NDEKTSV4RRFFQ69G5FAV"), -32602, "engine_not_found"},
      {EngineError::unknown_document("d"), -32602, "engine_not_found"},
      {EngineError::unknown_span("s"), -32602, "engine_not_found"},
      {EngineError::worker(pdf::WorkerError::restarted()), -32603, "engine_internal"},
      {EngineError::substrate(HypergraphError::storage("disk I/O error")), -32603, "engine_internal"},
      {EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)), -32603, "engine_internal"},
      {EngineError::bad_request("kind is not a dotted name"), -32602, "engine_bad_request"},
      {EngineError::indexer(IndexerError::semantic("no vectors")), -32603, "engine_internal"},
      {EngineError::claims(claims::ClaimsError::invalid_shape("text is empty")), -32602, "engine_bad_request"},
      // A claims error is a bad request whatever it wraps, a SQLite failure included.
      {EngineError::claims(claims::ClaimsError::unresolved_evidence("node X not found")), -32602, "engine_bad_request"},
      {EngineError::claims(claims::ClaimsError::sqlite({1, "boom"})), -32602, "engine_bad_request"},
      {EngineError::ml(ml::MlError::remote("oom")), -32603, "engine_internal"},
      {EngineError::retrieval(retrieval::RetrievalError::invariant("broken")), -32603, "engine_internal"},
      {EngineError::not_implemented("velmora_compose"), -32603, "engine_internal"},
  };
  for (const auto& row : rows) {
    // The assertion sits on one source line for the whole table, so the trace is what names the
    // failing row.
    SCOPED_TRACE(row.error.debug());
    // The expected text comes from the error's own message(), so this pins that the conversion
    // passes the message on unchanged, not how it is worded. Rewording an EngineError does not
    // break this table; changing its code or kind does.
    EXPECT_EQ(engine_error_to_mcp(row.error), kind_error(row.code, row.error.message(), row.kind));
  }
}

TEST(BadArgsError, CarriesTheKind) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces. The message must come back verbatim, with the
  // second argument appearing only as the kind in data.
  EXPECT_EQ(bad_args_error("bad claim args: missing field `text`", "claim_args"),
            (McpError{-32602, "bad claim args: missing field `text`", json{{"kind", "claim_args"}}}));
}

// Here the messages are written out in full, so a change of wording in CiteError fails this test
// as well as a change of code or kind. For example, UpstreamUnavailable with "crossref", "10.1/x",
// 3 and "HTTP 503" must read "crossref upstream unavailable for 10.1/x after 3 attempt(s): HTTP
// 503".
TEST(CiteErrorToMcp, EveryVariant) {
  using E = cite::CiteError;
  // The data shared by the rows whose failure has no kind of its own. A caller can tell those
  // apart by message alone.
  const json internal = {{"kind", "cite_internal"}};
  struct Row {
    E error;
    // The complete answer, data included, because data varies by variant: some rows add the key
    // asked for, OcrBadLine also adds its line as a number, and Cancelled is built by plain_error
    // with no kind given.
    McpError want;
  };
  // Three rows answer -32602: EntryNotFound, InvalidCitekey and OcrFileMissing. The others answer
  // -32603, even where a key is named, as in EntryExists. The number stored beside an I/O or
  // SQLite text does not reach the message: Io with "gone" and 2 reads "library I/O error: gone".
  const Row rows[] = {
      // The store's and the services' variants.
      {E::EntryNotFound{"k-1"},
       {-32602, "entry not found: k-1", json{{"key", "k-1"}, {"kind", "cite_entry_not_found"}}}},
      {E::InvalidCitekey{"no tokens"}, {-32602, "no tokens", json{{"kind", "cite_invalid_citekey"}}}},
      {E::Io{{"gone", 2}}, {-32603, "library I/O error: gone", internal}},
      {E::TomlParse{"/l/entries/a.toml", {"bad", 0}}, {-32603, "TOML parse error in /l/entries/a.toml: bad", internal}},
      {E::TomlSerialise{{"u64", 0}}, {-32603, "TOML serialise error: u64", internal}},
      {E::Sqlite{{"disk I/O error", 10}}, {-32603, "SQLite error: disk I/O error", internal}},
      {E::Http{"zotero pull", {"refused", 0}}, {-32603, "HTTP error during zotero pull: refused", internal}},
      {E::EntryExists{"k"}, {-32603, "entry already exists: k (use reconciliation policy)", internal}},
      {E::PdfAlreadyLinked{"k"},
       {-32603, "entry already has a linked PDF: k (re-run with --force to overwrite)", internal}},
      {E::SupplementAlreadyAttached{"k", "s.csv"},
       {-32603, "entry k already has a supplement named s.csv (re-run with --force to overwrite)", internal}},
      {E::AuditFailed{"embedder", "k: boom"}, {-32603, "audit failed: embedder could not verify k: boom", internal}},
      {E::UpstreamUnavailable{"crossref", "10.1/x", 3, "HTTP 503"},
       {-32603, "crossref upstream unavailable for 10.1/x after 3 attempt(s): HTTP 503", internal}},
      {E::LibraryLocked{7}, {-32603, "library locked by another process (PID 7)", internal}},
      {E::NotImplementedYet{"push"}, {-32603, "not implemented yet (v1 stub): push", internal}},
      {E::ZoteroUnauthorised{}, {-32603, "Zotero rejected the request (401 Unauthorised)", internal}},
      {E::ZoteroRateLimited{60}, {-32603, "Zotero rate-limited the request (retry after 60s)", internal}},
      {E::ArxivRateLimited{9},
       {-32603,
        "arXiv rate-limited the request (no Retry-After sent by arXiv; respect the 3 req/9s polite-pool \u2014 wait "
        "9s and retry)",
        internal}},
      {E::ZoteroConflict{4}, {-32603, "Zotero push conflict: server is at version 4, refresh and retry", internal}},
      {E::ZoteroMalformed{"no slot"}, {-32603, "Zotero response malformed: no slot", internal}},
      {E::Json{{"eof", 0}}, {-32603, "JSON (de)serialise error: eof", internal}},
      {E::ZoteroCredentialsMissing{"A", "B", "/s.toml"},
       {-32603,
        "Zotero credentials missing. Checked env vars A and B, and secrets file /s.toml. Run `velmora cite zotero "
        "login` to set them, or export the env vars.",
        internal}},
      {E::SecretsPermissionDenied{"/s.toml"},
       {-32603, "permission denied reading /s.toml; check the file mode (expected 0600)", internal}},
      // The operations' variants.
      {E::CitationUnresolved{"invalid ISBN: 1"}, {-32603, "invalid ISBN: 1", json{{"kind", "cite_add_unresolved"}}}},
      {E::NoBaseDirectory{"no folder"},
       {-32603, "could not resolve secrets path: no folder", json{{"kind", "no_velmora_root"}}}},
      {E::EmbedderLoadFailed{"no model"}, {-32603, "bge load: no model", json{{"kind", "embedder_load_failure"}}}},
      {E::ClaimEmbedFailed{"boom"}, {-32603, "embed claim: boom", json{{"kind", "embed_failure"}}}},
      {E::ClaimEmbedEmpty{}, {-32603, "embedder returned 0 vectors for claim", json{{"kind", "embed_empty"}}}},
      {E::Cancelled{}, plain_error(-32603, "request cancelled")},
      // The OCR reader's: the key asked for in data.
      {E::OcrFileMissing{"k", "/lib/ocr/k.jsonl", "gone"},
       {-32602, "ocr file /lib/ocr/k.jsonl: gone", json{{"key", "k"}, {"kind", "ocr_file_missing"}}}},
      {E::OcrNotUtf8{"k", "bad byte"}, {-32603, "utf-8: bad byte", json{{"key", "k"}, {"kind", "ocr_utf8_failure"}}}},
      {E::OcrBadLine{"k", 3, "syntax"},
       {-32603, "ocr parse line 3: syntax", json{{"key", "k"}, {"kind", "ocr_parse_failure"}, {"line", 3}}}},
  };
  // Collects the distinct kinds met in the table. Being a set, it counts a variant listed twice
  // once, so a repeated row cannot make up for a missing one.
  std::set<E::Kind> seen;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error.debug());
    EXPECT_EQ(cite_error_to_mcp(r.error), r.want);
    seen.insert(r.error.kind());
  }
  // The variant's size is known at compile time and grows with each alternative added, so a new
  // CiteError alternative fails here until it gets a row. This relies on kind() being different
  // for each alternative.
  EXPECT_EQ(seen.size(), std::variant_size_v<E::Variant>) << "a variant without its row";
  // "key" is written before "kind".
  EXPECT_EQ(to_json(cite_error_to_mcp(E::EntryNotFound{"x"})).dump(),
            R"({"code":-32602,"data":{"key":"x","kind":"cite_entry_not_found"},"message":"entry not found: x"})");
}

// The library readers' own kinds, even over the store's EntryNotFound text,
// which cite_error_to_mcp would answer as cite_entry_not_found.
TEST(LibraryReadErrorToMcp, EveryStep) {
  using C = cite::LibraryReadErrc;
  struct Row {
    // Holds the step that failed, the key being read (empty for open and list, whose data then has
    // no "key") and the underlying error's text.
    cite::LibraryReadError error;
    McpError want;
  };
  // The step decides the answer, not the text. The same "entry not found: k" gives -32603 and
  // library_entry_failure under listed_entry, but -32602 and library_entry_not_found under entry.
  // An entry that exists but does not parse gets that last kind too. Each step also puts its own
  // prefix before the text, such as "read k: " or "entry k: ".
  const Row rows[] = {
      {{C::open, "", "library I/O error: gone"},
       {-32603, "open library: library I/O error: gone", json{{"kind", "library_open_failure"}}}},
      {{C::list, "", "library I/O error: gone"},
       {-32603, "list keys: library I/O error: gone", json{{"kind", "library_list_failure"}}}},
      {{C::listed_entry, "k", "entry not found: k"},
       {-32603, "read k: entry not found: k", json{{"key", "k"}, {"kind", "library_entry_failure"}}}},
      {{C::listed_entry, "k", "/l/ocr/k.jsonl: Permission denied"},
       {-32603, "read k: /l/ocr/k.jsonl: Permission denied", json{{"key", "k"}, {"kind", "library_entry_failure"}}}},
      {{C::entry, "k", "entry not found: k"},
       {-32602, "entry k: entry not found: k", json{{"key", "k"}, {"kind", "library_entry_not_found"}}}},
      {{C::entry, "k", "TOML parse error in /l/entries/k.toml: bad"},
       {-32602, "entry k: TOML parse error in /l/entries/k.toml: bad",
        json{{"key", "k"}, {"kind", "library_entry_not_found"}}}},
  };
  for (const auto& r : rows) {
    // The wanted message identifies the row, since no two rows share one.
    SCOPED_TRACE(r.want.message);
    EXPECT_EQ(library_read_error_to_mcp(r.error), r.want);
  }
}

// Four variants answer -32602, those about a missing index, a missing or invalid workspace id, and
// a workspace root that is not found. The rest are rust_query_internal. These kinds apply to an
// IndexerError converted directly: the same semantic error wrapped in an EngineError answers
// engine_internal in the first table.
TEST(IndexerErrorToMcp, EveryVariant) {
  struct Row {
    IndexerError error;
    int code;
    const char* kind;
  } rows[] = {
      {IndexerError::metadata("m"), -32603, "rust_query_internal"},
      {IndexerError::io("/p", common::IoError{}), -32603, "rust_query_internal"},
      {IndexerError::rustdoc("p", 1, "e"), -32603, "rust_query_internal"},
      {IndexerError::no_lib_target("p"), -32603, "rust_query_internal"},
      {IndexerError::parse("p", "j"), -32603, "rust_query_internal"},
      {IndexerError::format_version_mismatch(1, 2), -32603, "rust_query_internal"},
      {IndexerError::substrate(velmora::hypergraph_core::HypergraphError::storage("x")), -32603, "rust_query_internal"},
      {IndexerError::no_index("/w"), -32602, "rust_no_index"},
      {IndexerError::missing_workspace_id_sidecar("/s"), -32602, "rust_corrupt_index"},
      {IndexerError::invalid_workspace_id("/s", "m"), -32602, "rust_corrupt_index"},
      {IndexerError::workspace_root_not_found("/w"), -32602, "rust_workspace_root_not_found"},
      {IndexerError::bad_schema_kind("k", "m"), -32603, "rust_query_internal"},
      {IndexerError::semantic("s"), -32603, "rust_query_internal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.debug());
    // As with the engine's errors, the message is compared with the error's own text, so the table
    // fixes code and kind only.
    EXPECT_EQ(indexer_error_to_mcp(row.error), kind_error(row.code, row.error.message(), row.kind));
  }
}

TEST(ClaimVerifyErrorToMcp, EveryKind) {
  using K = engine::ClaimVerifyError::Kind;
  // There is no code column because each kind of verifier failure answers -32603; a caller tells
  // them apart by data.
  struct Row {
    engine::ClaimVerifyError error;
    // An envelope failure carries the verifier's stderr even when it is empty, so a reader of that
    // kind can rely on the member being there. The spawn and cancelled rows have no such member.
    json data;
  } rows[] = {
      {{K::Spawn, "spawn /x: No such file or directory", ""}, {{"kind", "claim_verify_spawn_failure"}}},
      {{K::Cancelled, "claim verification cancelled", ""}, {{"kind", "claim_verify_cancelled"}}},
      {{K::Envelope, "parse envelope: unexpected end of input", "verifier: nothing\n"},
       {{"kind", "claim_verify_envelope_parse_failure"}, {"stderr", "verifier: nothing\n"}}},
      {{K::Envelope, "parse envelope: unexpected end of input", ""},
       {{"kind", "claim_verify_envelope_parse_failure"}, {"stderr", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.message);
    EXPECT_EQ(claim_verify_error_to_mcp(row.error), (McpError{-32603, row.error.message, row.data}));
  }
}

}  // namespace
}  // namespace velmora::daemon::mcp
