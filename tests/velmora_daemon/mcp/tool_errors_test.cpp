// The tool error of each component's failure: code, message and data, one
// table per error type.
#include <gtest/gtest.h>

#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {
namespace {

using engine::EngineError;
using velmora::hypergraph_core::HypergraphError;
using nlohmann::json;
using rust_indexer::IndexerError;

TEST(EngineErrorToMcp, EveryVariant) {
  struct Row {
    EngineError error;
    int code;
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
    SCOPED_TRACE(row.error.debug());
    EXPECT_EQ(engine_error_to_mcp(row.error), kind_error(row.code, row.error.message(), row.kind));
  }
}

TEST(BadArgsError, CarriesTheKind) {
  EXPECT_EQ(bad_args_error("bad claim args: missing field `text`", "claim_args"),
            (McpError{-32602, "bad claim args: missing field `text`", json{{"kind", "claim_args"}}}));
}

TEST(CiteErrorToMcp, EachVariantGroup) {
  using E = cite::CiteError;
  struct Row {
    E error;
    McpError want;
  };
  const Row rows[] = {
      {E::EntryNotFound{"k-1"},
       {-32602, "entry not found: k-1", json{{"key", "k-1"}, {"kind", "cite_entry_not_found"}}}},
      {E::InvalidCitekey{"no tokens"}, {-32602, "no tokens", json{{"kind", "cite_invalid_citekey"}}}},
      {E::Sqlite{{"disk I/O error", 10}}, {-32603, "SQLite error: disk I/O error", json{{"kind", "cite_internal"}}}},
      {E::Io{{"gone", 2}}, {-32603, "library I/O error: gone", json{{"kind", "cite_internal"}}}},
      {E::LibraryLocked{7}, {-32603, "library locked by another process (PID 7)", json{{"kind", "cite_internal"}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want.message);
    EXPECT_EQ(cite_error_to_mcp(r.error), r.want);
  }
  // "key" is written before "kind".
  EXPECT_EQ(to_json(cite_error_to_mcp(E::EntryNotFound{"x"})).dump(),
            R"({"code":-32602,"data":{"key":"x","kind":"cite_entry_not_found"},"message":"entry not found: x"})");
}

TEST(CiteOperationErrorsToMcp, EachAlternative) {
  using E = cite::CiteError;
  const McpError cancelled = plain_error(-32603, "request cancelled");
  const McpError locked = kind_error(-32603, "library locked by another process (PID 7)", "cite_internal");
  EXPECT_EQ(add_citation_error_to_mcp(E::LibraryLocked{7}), locked);
  EXPECT_EQ(add_citation_error_to_mcp(cite::CitationUnresolved{"invalid ISBN: 1"}),
            kind_error(-32603, "invalid ISBN: 1", "cite_add_unresolved"));
  EXPECT_EQ(add_citation_error_to_mcp(cite::Cancelled{}), cancelled);

  EXPECT_EQ(zotero_sync_error_to_mcp(E::LibraryLocked{7}), locked);
  EXPECT_EQ(zotero_sync_error_to_mcp(cite::NoBaseDirectory{"no folder"}),
            kind_error(-32603, "could not resolve secrets path: no folder", "no_velmora_root"));
  EXPECT_EQ(zotero_sync_error_to_mcp(cite::Cancelled{}), cancelled);

  EXPECT_EQ(rank_citations_error_to_mcp(E::EntryNotFound{"k"}),
            (McpError{-32602, "entry not found: k", json{{"key", "k"}, {"kind", "cite_entry_not_found"}}}));
  EXPECT_EQ(rank_citations_error_to_mcp(cite::EmbedderLoadFailed{"no model"}),
            kind_error(-32603, "bge load: no model", "embedder_load_failure"));
  EXPECT_EQ(rank_citations_error_to_mcp(cite::ClaimEmbedFailed{"boom"}),
            kind_error(-32603, "embed claim: boom", "embed_failure"));
  EXPECT_EQ(rank_citations_error_to_mcp(cite::ClaimEmbedEmpty{}),
            kind_error(-32603, "embedder returned 0 vectors for claim", "embed_empty"));
  EXPECT_EQ(rank_citations_error_to_mcp(cite::Cancelled{}), cancelled);
}

TEST(LibraryToolErrorsToMcp, EachStepAndKind) {
  using Step = cite::LibraryReadError::Step;
  const cite::LibraryReadError open{Step::Open, "", "library I/O error: gone"};
  const cite::LibraryReadError list{Step::List, "", "library I/O error: gone"};
  const cite::LibraryReadError entry{Step::Entry, "k", "entry not found: k"};
  const McpError open_failure = kind_error(-32603, "open library: library I/O error: gone", "library_open_failure");
  EXPECT_EQ(library_list_error_to_mcp(open), open_failure);
  EXPECT_EQ(library_list_error_to_mcp(list), kind_error(-32603, "list keys: library I/O error: gone", "library_list_failure"));
  EXPECT_EQ(library_list_error_to_mcp(entry),
            (McpError{-32603, "read k: entry not found: k", json{{"key", "k"}, {"kind", "library_entry_failure"}}}));
  EXPECT_EQ(library_entry_error_to_mcp(open), open_failure);
  EXPECT_EQ(library_entry_error_to_mcp(entry),
            (McpError{-32602, "entry k: entry not found: k", json{{"key", "k"}, {"kind", "library_entry_not_found"}}}));

  using Kind = cite::OcrReadError::Kind;
  EXPECT_EQ(ocr_error_to_mcp({Kind::FileMissing, "/lib/ocr/k.jsonl", "gone", 0}, "k"),
            (McpError{-32602, "ocr file /lib/ocr/k.jsonl: gone", json{{"key", "k"}, {"kind", "ocr_file_missing"}}}));
  EXPECT_EQ(ocr_error_to_mcp({Kind::NotUtf8, "/lib/ocr/k.jsonl", "bad byte", 0}, "k"),
            (McpError{-32603, "utf-8: bad byte", json{{"key", "k"}, {"kind", "ocr_utf8_failure"}}}));
  EXPECT_EQ(ocr_error_to_mcp({Kind::BadLine, "/lib/ocr/k.jsonl", "syntax", 3}, "k"),
            (McpError{-32603, "ocr parse line 3: syntax", json{{"key", "k"}, {"kind", "ocr_parse_failure"}, {"line", 3}}}));
}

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
    EXPECT_EQ(indexer_error_to_mcp(row.error), kind_error(row.code, row.error.message(), row.kind));
  }
}

TEST(ClaimVerifyErrorToMcp, EveryKind) {
  using K = engine::ClaimVerifyError::Kind;
  struct Row {
    engine::ClaimVerifyError error;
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
