// EngineError texts and causes; the wrapped code-index error's texts ride
// along because EngineError carries them.
#include <gtest/gtest.h>

#include "velmora_daemon/engine/engine_error.hpp"

namespace velmora::daemon::engine {
namespace {

using velmora::hypergraph_core::HypergraphError;
using rust_indexer::IndexerError;

// `has_source` says whether `source()` should hold a value. It is true for the variants that wrap
// another error and false for those built from plain text alone.
struct Row {
  const char* name;
  EngineError error;
  const char* message;
  bool has_source;
};

// A wrapping variant puts its own prefix before the wrapped error's complete message. A storage
// error of "disk I/O error" first reads "storage error: disk I/O error" and then gains "substrate
// error: " in front. A changed text in an inner error type therefore also breaks rows here.
TEST(EngineError, MessagesAndSources) {
  const Row rows[] = {
      {"unknown workspace", EngineError::unknown_workspace("01ARZ3NDEKTSV4RRFFQ69G5FAV"),
       "workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV", false},
      {"unknown document", EngineError::unknown_document("d"), "document not found: d", false},
      {"unknown span", EngineError::unknown_span("s"), "span not found: s", false},
      {"worker", EngineError::worker(pdf::WorkerError::restarted()),
       "worker error: worker process died mid-request and was reaped; retry will respawn", true},
      {"substrate", EngineError::substrate(HypergraphError::storage("disk I/O error")),
       "substrate error: storage error: disk I/O error", true},
      {"io", EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io: No such file or directory", true},
      {"bad request", EngineError::bad_request("kind is not a dotted name"),
       "bad request: kind is not a dotted name", false},
      {"indexer", EngineError::indexer(IndexerError::semantic("no vectors")),
       "indexer: semantic index error: no vectors", true},
      {"claims shape", EngineError::claims(claims::ClaimsError::invalid_shape("text is empty")),
       "claims: invalid claim shape: text is empty", true},
      {"claims unresolved", EngineError::claims(claims::ClaimsError::unresolved_evidence("node X not found")),
       "claims: evidence not found: node X not found", true},
      {"claims sqlite", EngineError::claims(claims::ClaimsError::sqlite({1, "boom"})), "claims: sqlite error: boom", true},
      {"ml", EngineError::ml(ml::MlError::remote("oom")), "ml worker: worker returned an error: oom", true},
      {"retrieval", EngineError::retrieval(retrieval::RetrievalError::invariant("broken")),
       "retrieval: invariant: broken", true},
      {"not implemented", EngineError::not_implemented("velmora_compose"), "not implemented: velmora_compose", false},
  };
  for (const auto& row : rows) {
    // The trace puts the row's name into a failure message, since all rows share the same two
    // checks.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.message(), row.message);
    // Only the presence of a source is checked for every row; its text is compared in the next
    // test.
    EXPECT_EQ(row.error.source().has_value(), row.has_source);
  }
}

// `source()` gives the wrapped error's message without the outer prefix, whereas `debug()` gives
// the variant's name around the wrapped error's own debug text.
TEST(EngineError, SourceIsTheWrappedMessageAndDebugNamesTheVariant) {
  const auto e = EngineError::substrate(HypergraphError::storage("locked"));
  EXPECT_EQ(e.source(), "storage error: locked");
  EXPECT_EQ(e.debug(), "Substrate(" + HypergraphError::storage("locked").debug() + ")");
  // Plain text is quoted and escaped in the debug form: the three characters a"b come out as
  // "a\"b" between the parentheses.
  EXPECT_EQ(EngineError::unknown_span("a\"b").debug(), R"(UnknownSpan("a\"b"))");
  // The typed accessors return a pointer to the wrapped error if that variant is held, and null
  // otherwise. Callers can test the pointer instead of comparing kinds first.
  ASSERT_NE(e.substrate_error(), nullptr);
  EXPECT_EQ(e.claims_error(), nullptr);
}

// Covers the index errors on their own, without the "indexer: " prefix that EngineError adds. A
// semantic error has no source here, yet the EngineError wrapping one does, because there the
// semantic error itself is the source.
TEST(IndexerError, DisplayTexts) {
  // A separate row type is needed because the error member is an IndexerError; the other fields
  // serve the same purpose as in `Row`.
  struct IRow {
    const char* name;
    IndexerError error;
    const char* message;
    bool has_source;
  };
  // Argument order shows in the texts. A format mismatch of (39, 37) means 39 was emitted and 37
  // is pinned, and a rustdoc failure takes package, exit code and output. The malformed kind
  // appears twice: quoted and escaped by the error itself, then unescaped inside the detail passed
  // in. The number given with an io error is not part of its message.
  const IRow rows[] = {
      {"metadata", IndexerError::metadata("exit 101"), "cargo metadata failed: exit 101", true},
      {"io", IndexerError::io("/w/x.json", common::IoError{2, "No such file or directory"}),
       "io error reading /w/x.json: No such file or directory", true},
      {"rustdoc", IndexerError::rustdoc("core", -1, "boom"), "rustdoc subprocess for `core` failed (exit -1): boom",
       false},
      {"no lib", IndexerError::no_lib_target("bin"),
       "package `bin` has no documentable library target (lib/rlib/cdylib/dylib/staticlib/proc-macro)", false},
      {"parse", IndexerError::parse("p", "EOF while parsing"), "rustdoc JSON parse failed for `p`: EOF while parsing",
       true},
      {"format", IndexerError::format_version_mismatch(39, 37),
       "format_version mismatch: rustdoc emitted 39, indexer pinned to 37; bump the toolchain or `rustdoc-types` to "
       "match",
       false},
      {"substrate", IndexerError::substrate(HypergraphError::storage("x")), "substrate write failed: storage error: x",
       true},
      {"no index", IndexerError::no_index("rel/ws"),
       "no index found for workspace at rel/ws; run `velmora rust index rel/ws` first", false},
      {"missing sidecar", IndexerError::missing_workspace_id_sidecar("/i/workspace_id.txt"),
       "missing workspace_id sidecar at /i/workspace_id.txt; the index store may be corrupt", false},
      {"invalid id", IndexerError::invalid_workspace_id("/i/workspace_id.txt", "invalid ULID: invalid length"),
       "invalid workspace_id in sidecar at /i/workspace_id.txt: invalid ULID: invalid length", false},
      {"root not found", IndexerError::workspace_root_not_found("/tmp/x"), "no Cargo.toml found walking up from /tmp/x",
       false},
      {"bad kind", IndexerError::bad_schema_kind("F\"n", "schema kind 'F\"n' is malformed; expected 'namespace.local-name'"),
       "invalid schema kind \"F\\\"n\": schema kind 'F\"n' is malformed; expected 'namespace.local-name'", false},
      {"semantic", IndexerError::semantic("dim mismatch"), "semantic index error: dim mismatch", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.source().has_value(), row.has_source);
    // The debug text only has to be non-empty; its exact form is not fixed for these errors.
    EXPECT_FALSE(row.error.debug().empty());
  }
}

}  // namespace
}  // namespace velmora::daemon::engine
