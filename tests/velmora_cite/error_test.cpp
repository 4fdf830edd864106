/*
 * Checks what a CiteError gives its callers: the kind, the one-line message, the inner error it
 * may wrap, the cause chain and the debug form. The first test runs a table of built errors
 * through the free functions and compares the message and kind exactly. The second follows one
 * wrapped error through source() and to_error_chain(). The third compares whole debug strings,
 * which the first test checks only by their leading name. The message texts are matched byte for
 * byte, so a change of wording in the library has to be repeated here.
 */
#include "velmora_cite/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::cite {
namespace {

using E = CiteError;

// Builds the wrapped error from its text alone. The expected strings show only this text, so the
// second member stays at 0 and has no effect on any row.
InnerError inner(std::string m) { return InnerError{std::move(m), 0}; }

// One expectation per error value. The message is compared in full and also labels the row when a
// check fails.
struct MessageRow {
  CiteError error;
  CiteError::Kind kind;
  std::string message;
  // True exactly for the rows built with inner(). Variants that carry plain strings or numbers
  // have no source, even when a string came from some other failure.
  bool has_source;
};

TEST(CiteErrorTest, EveryVariantRendersItsTemplate) {
  // Some rows pin edge cases. UpstreamUnavailable appears with 3 attempts and with 1 to show that
  // "attempt(s)" does not change with the count. ZoteroConflict uses 18446744073709551615, the
  // largest unsigned 64-bit value, which a signed conversion would print as -1. The arXiv row
  // spells its dash as three UTF-8 bytes. OcrNotUtf8 and OcrBadLine hold the key "k", but their
  // messages leave it out.
  std::vector<MessageRow> rows = {
      {E::Io{inner("No such file or directory (os error 2)")}, E::Kind::Io,
       "library I/O error: No such file or directory (os error 2)", true},
      {E::TomlParse{"/lib/entries/a.toml", inner("missing field `key`")}, E::Kind::TomlParse,
       "TOML parse error in /lib/entries/a.toml: missing field `key`", true},
      {E::TomlSerialise{inner("out-of-range value for u64 type")}, E::Kind::TomlSerialise,
       "TOML serialise error: out-of-range value for u64 type", true},
      {E::Sqlite{inner("file is not a database")}, E::Kind::Sqlite, "SQLite error: file is not a database", true},
      {E::Http{"crossref fetch", inner("timed out")}, E::Kind::Http, "HTTP error during crossref fetch: timed out",
       true},
      {E::EntryNotFound{"smith-2020-gra"}, E::Kind::EntryNotFound, "entry not found: smith-2020-gra", false},
      {E::EntryExists{"k"}, E::Kind::EntryExists, "entry already exists: k (use reconciliation policy)", false},
      {E::PdfAlreadyLinked{"k"}, E::Kind::PdfAlreadyLinked,
       "entry already has a linked PDF: k (re-run with --force to overwrite)", false},
      {E::SupplementAlreadyAttached{"k", "data.csv"}, E::Kind::SupplementAlreadyAttached,
       "entry k already has a supplement named data.csv (re-run with --force to overwrite)", false},
      {E::AuditFailed{"crossref", "10.1/x"}, E::Kind::AuditFailed, "audit failed: crossref could not verify 10.1/x",
       false},
      {E::UpstreamUnavailable{"crossref", "10.1000/xyz123", 3, "HTTP 503"}, E::Kind::UpstreamUnavailable,
       "crossref upstream unavailable for 10.1000/xyz123 after 3 attempt(s): HTTP 503", false},
      {E::UpstreamUnavailable{"arxiv", "2101.00001", 1, "HTTP 503"}, E::Kind::UpstreamUnavailable,
       "arxiv upstream unavailable for 2101.00001 after 1 attempt(s): HTTP 503", false},
      {E::InvalidCitekey{"More than one. Sentence."}, E::Kind::InvalidCitekey,
       "invalid citekey: More than one. Sentence.", false},
      {E::LibraryLocked{4242}, E::Kind::LibraryLocked, "library locked by another process (PID 4242)", false},
      {E::NotImplementedYet{"zotero push"}, E::Kind::NotImplementedYet, "not implemented yet (v1 stub): zotero push",
       false},
      {E::ZoteroUnauthorised{}, E::Kind::ZoteroUnauthorised, "Zotero rejected the request (401 Unauthorised)", false},
      {E::ZoteroRateLimited{60}, E::Kind::ZoteroRateLimited, "Zotero rate-limited the request (retry after 60s)",
       false},
      {E::ArxivRateLimited{9}, E::Kind::ArxivRateLimited,
       "arXiv rate-limited the request (no Retry-After sent by arXiv; respect the 3 req/9s polite-pool \xE2\x80\x94 "
       "wait 9s and retry)",
       false},
      {E::ZoteroConflict{18446744073709551615ULL}, E::Kind::ZoteroConflict,
       "Zotero push conflict: server is at version 18446744073709551615, refresh and retry", false},
      {E::ZoteroMalformed{"no items"}, E::Kind::ZoteroMalformed, "Zotero response malformed: no items", false},
      {E::Json{inner("expected value at line 1")}, E::Kind::Json, "JSON (de)serialise error: expected value at line 1",
       true},
      {E::ZoteroCredentialsMissing{"ZOTERO_API_KEY", "ZOTERO_USER_ID", "/root/secrets.toml"},
       E::Kind::ZoteroCredentialsMissing,
       "Zotero credentials missing. Checked env vars ZOTERO_API_KEY and ZOTERO_USER_ID, and secrets file "
       "/root/secrets.toml. Run `velmora cite zotero login` to set them, or export the env vars.",
       false},
      {E::SecretsPermissionDenied{"/root/secrets.toml"}, E::Kind::SecretsPermissionDenied,
       "permission denied reading /root/secrets.toml; check the file mode (expected 0600)", false},
      // The operations': the texts the tools answer with.
      {E::CitationUnresolved{"invalid ISBN: 12"}, E::Kind::CitationUnresolved, "invalid ISBN: 12", false},
      {E::NoBaseDirectory{"no folder"}, E::Kind::NoBaseDirectory, "could not resolve secrets path: no folder", false},
      {E::EmbedderLoadFailed{"no model"}, E::Kind::EmbedderLoadFailed, "bge load: no model", false},
      {E::ClaimEmbedFailed{"boom"}, E::Kind::ClaimEmbedFailed, "embed claim: boom", false},
      {E::ClaimEmbedEmpty{}, E::Kind::ClaimEmbedEmpty, "embedder returned 0 vectors for claim", false},
      {E::Cancelled{}, E::Kind::Cancelled, "request cancelled", false},
      {E::OcrFileMissing{"k", "/lib/ocr/k.jsonl", "No such file or directory (os error 2)"}, E::Kind::OcrFileMissing,
       "ocr file /lib/ocr/k.jsonl: No such file or directory (os error 2)", false},
      {E::OcrNotUtf8{"k", "incomplete utf-8 byte sequence from index 4"}, E::Kind::OcrNotUtf8,
       "utf-8: incomplete utf-8 byte sequence from index 4", false},
      {E::OcrBadLine{"k", 2, "syntax error"}, E::Kind::OcrBadLine, "ocr parse line 2: syntax error", false},
  };
  // The checks are non-fatal, so one bad row does not hide the ones after it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(format_cite_error(row.error), row.message);
    // A null pointer means that nothing is wrapped, so comparing with nullptr turns the result
    // into the row's flag.
    EXPECT_EQ(cite_error_source(row.error) != nullptr, row.has_source);
    // Ties kind_name() to the debug form: both must spell the variant the same way. Only the
    // prefix is checked, because the fields differ from row to row.
    EXPECT_TRUE(debug_cite_error(row.error).starts_with(kind_name(row.kind)));
  }
  // size() counts bytes: the words take 6+8+3+7+4+13 = 41 and the five spaces bring it to 46, so a
  // trailing newline or padding would show up here.
  EXPECT_EQ(format_cite_error(E::ZoteroUnauthorised{}).size(), 46u);
}

// The inner text appears twice in a chain: inside the outer message, where the template has placed
// it, and again as the single cause.
TEST(CiteErrorTest, SourceIsTheInnerErrorAndChainsAsCause) {
  CiteError e = E::TomlParse{"/x.toml", InnerError{"bad value at line 3", 0}};
  // Fatal on purpose, since the next line dereferences the pointer.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message, "bad value at line 3");
  auto chain = e.to_error_chain();
  EXPECT_EQ(chain.message(), "TOML parse error in /x.toml: bad value at line 3");
  // Also fatal, because causes()[0] must not be read from an empty list.
  ASSERT_EQ(chain.causes().size(), 1u);
  EXPECT_EQ(chain.causes()[0], "bad value at line 3");

  // Text taken from another error is a field, not a cause.
  CiteError up = E::UpstreamUnavailable{"crossref", "10.1/x", 2, "connection refused"};
  EXPECT_TRUE(up.to_error_chain().causes().empty());
}

// Covers three shapes. A lone wrapped error prints in parentheses, as in Io("gone"), a variant
// without fields prints its bare name, and named fields print in braces.
TEST(CiteErrorTest, DebugFormNamesVariantAndFieldsInOrder) {
  struct Row {
    CiteError error;
    std::string debug;
  };
  // Strings are quoted and their inner quotes escaped, so 10.1/"q" prints as "10.1/\"q\"", while
  // numbers such as attempts: 3 stay bare. A wrapped error prints as its quoted text under the
  // name source.
  std::vector<Row> rows = {
      {E::Io{inner("gone")}, "Io(\"gone\")"},
      {E::ZoteroUnauthorised{}, "ZoteroUnauthorised"},
      {E::TomlParse{"/a b.toml", inner("x")}, "TomlParse { path: \"/a b.toml\", source: \"x\" }"},
      {E::UpstreamUnavailable{"crossref", "10.1/\"q\"", 3, "HTTP 503"},
       "UpstreamUnavailable { service: \"crossref\", identifier: \"10.1/\\\"q\\\"\", attempts: 3, detail: \"HTTP "
       "503\" }"},
      {E::ZoteroCredentialsMissing{"A", "B", "/s.toml"},
       "ZoteroCredentialsMissing { api_key_env: \"A\", user_id_env: \"B\", secrets_path: \"/s.toml\" }"},
      {E::LibraryLocked{7}, "LibraryLocked { pid: 7 }"},
      {E::Cancelled{}, "Cancelled"},
      {E::OcrBadLine{"k", 3, "bad \"x\""}, "OcrBadLine { key: \"k\", line: 3, reason: \"bad \\\"x\\\"\" }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    // Full equality, so a renamed, reordered or missing field fails here.
    EXPECT_EQ(debug_cite_error(row.error), row.debug);
  }
}

}  // namespace
}  // namespace velmora::cite
