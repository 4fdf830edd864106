// Index location, opening with its sidecar checks, the kind vocabulary, source
// locations and the MCP mapping of indexer errors.
#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora_common/blake3.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_rust_indexer/internal/attrs_reader.hpp"

namespace velmora::rust_indexer {
namespace {

using namespace testing;
using K = IndexerError::Kind;

// Places an index on disk for a root and checks that code_index_store_path finds it and
// open_code_index_store accepts or refuses it, then checks how kind names and node locations are
// read. The StoreTest cases use real files: the fixture points HOME and USERPROFILE at a temporary
// profile, so computed paths fall inside it, and create_index writes the database and sidecar that
// a case then opens or spoils. Expected folder names are rebuilt here from the first 16 hex digits
// of a BLAKE3 hash of the root's text. The CodeKinds cases need no files and run tables of inputs
// through the parsing functions.
std::string digest16(const std::string& text) { return common::blake3_hex(text).substr(0, 16); }

class StoreTest : public CodeIndexFixture {};

// The digest comes from the canonical path, so the four spellings must meet in one folder. Were
// the raw text hashed, one workspace could end up with several indexes.
TEST_F(StoreTest, PathIsProfileRustDigestOfCanonicalRoot) {
  const fs::path canonical = fs::canonical(root_);
  const fs::path expected = profile_ / ".velmora/rust" / digest16(canonical.string()) / "store.sqlite";
  fs::create_symlink(root_, scratch_ / "link");
  struct Row {
    const char* name;
    // The dot-dot spelling returns to root_ because the fixture names that folder "ws" under
    // scratch_.
    std::string spelling;
  } rows[] = {
      {"plain", root_.string()},
      {"trailing separator", root_.string() + "/"},
      {"through a symlink", (scratch_ / "link").string()},
      {"with a dot-dot step", (root_ / ".." / "ws").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_index_store_path(row.spelling), expected);
  }
}

TEST_F(StoreTest, RootThatDoesNotExistIsHashedAsWritten) {
  // Joining an empty last part leaves a trailing separator, and the expected digest includes it: a
  // root that cannot be resolved gets no tidying, so "nope" and "nope/" lead to different folders.
  const std::string missing = (scratch_ / "nope" / "").string();
  EXPECT_EQ(code_index_store_path(missing), profile_ / ".velmora/rust" / digest16(missing) / "store.sqlite");
  // Not valid UTF-8: hashed with U+FFFD in place of the bad byte.
  EXPECT_EQ(code_index_store_path("/nope/\xff"),
            profile_ / ".velmora/rust" / digest16("/nope/\xEF\xBF\xBD") / "store.sqlite");
}

TEST_F(StoreTest, OpensAndReadsTheSidecarWorkspace) {
  struct Row {
    const char* name;
    // White space is trimmed on both sides, and not only the ASCII kind: the last row has U+3000
    // before the identifier and U+00A0 after it.
    std::string sidecar;
  } rows[] = {
      {"newline", workspace_.to_string() + "\n"},
      {"blanks around", "  \t" + workspace_.to_string() + " \r\n"},
      {"unicode white space", "\xE3\x80\x80" + workspace_.to_string() + "\xC2\xA0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Closes the previous row's store before create_index opens the same file again. The workspace
    // is minted once in SetUp, so the rows differ only in the sidecar text.
    writer_.reset();
    create_index(row.sidecar);
    auto s = open_code_index_store(root_.string());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->workspace_id, workspace_);
    EXPECT_EQ(s->store_path, code_index_store_path(root_.string()));
  }
}

TEST_F(StoreTest, NoIndexShowsTheRootAsGiven) {
  // The root exists but no index was created for it. The doubled slash must come back in the
  // message, which shows that the text is the caller's spelling and not the canonical path used
  // for the digest.
  const std::string given = root_.string() + "//";
  auto s = open_code_index_store(given);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), K::NoIndex);
  EXPECT_EQ(s.error().message(),
            "no index found for workspace at " + given + "; run `velmora rust index " + given + "` first");
}

// A sidecar that cannot be read as UTF-8 text counts as missing, while readable text that is no
// ULID counts as invalid. A ULID has 26 characters, so dropping the first leaves 25 and fails on
// length; putting "!" in its place keeps 26 and fails on the character. An empty file is readable,
// so it is a length error and not a missing sidecar.
TEST_F(StoreTest, SidecarFailures) {
  const fs::path sidecar = index_dir() / "workspace_id.txt";
  struct Row {
    const char* name;
    std::optional<std::string> text;  // absent: no file
    bool as_directory;
    K kind;
    std::string message;
  } rows[] = {
      {"missing", std::nullopt, false, K::MissingWorkspaceIdSidecar,
       "missing workspace_id sidecar at " + sidecar.string() + "; the index store may be corrupt"},
      {"a directory", std::nullopt, true, K::MissingWorkspaceIdSidecar,
       "missing workspace_id sidecar at " + sidecar.string() + "; the index store may be corrupt"},
      {"not UTF-8", std::string("\xff") + workspace_.to_string(), false, K::MissingWorkspaceIdSidecar,
       "missing workspace_id sidecar at " + sidecar.string() + "; the index store may be corrupt"},
      {"25 characters", workspace_.to_string().substr(1), false, K::InvalidWorkspaceId,
       "invalid workspace_id in sidecar at " + sidecar.string() + ": invalid ULID: invalid length"},
      {"punctuation", "!" + workspace_.to_string().substr(1), false, K::InvalidWorkspaceId,
       "invalid workspace_id in sidecar at " + sidecar.string() + ": invalid ULID: invalid character"},
      {"empty", "", false, K::InvalidWorkspaceId,
       "invalid workspace_id in sidecar at " + sidecar.string() + ": invalid ULID: invalid length"},
  };
  // The database itself is sound and is made once, so each refusal below comes from the sidecar.
  create_index();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the last row's sidecar, be it a file or a folder. Without this the folder made for "a
    // directory" would still stand where the next row writes its text.
    fs::remove_all(sidecar);
    if (row.as_directory) fs::create_directories(sidecar);
    if (row.text) write_text(sidecar, *row.text);
    auto s = open_code_index_store(root_.string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), row.kind);
    EXPECT_EQ(s.error().message(), row.message);
  }
}

TEST_F(StoreTest, StoreThatIsNoDatabaseIsSubstrate) {
  const fs::path store = code_index_store_path(root_.string());
  // These bytes lack the SQLite file header, and the sidecar written next is valid, so the refusal
  // can only concern the database. Only the start of the message is compared, since the rest is
  // the storage layer's wording.
  write_text(store, std::string(4096, 'x'));
  write_text(store.parent_path() / "workspace_id.txt", workspace_.to_string());
  auto s = open_code_index_store(root_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), K::Substrate);
  EXPECT_TRUE(s.error().message().starts_with("substrate write failed: storage error: ")) << s.error().message();
}

// A short name and its long form meet in one kind, as "type" and "type_alias" do. Input that is no
// alias comes back unchanged and without an error, including the empty string, "Fn" with its
// capital and names that already carry a namespace.
TEST(CodeKinds, AliasesAreExactAndCaseSensitive) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"fn", "velmora.code.fn"},           {"function", "velmora.code.fn"},
      {"mod", "velmora.code.module"},      {"module", "velmora.code.module"},
      {"type", "velmora.code.type_alias"}, {"type_alias", "velmora.code.type_alias"},
      {"const", "velmora.code.constant"},  {"constant", "velmora.code.constant"},
      {"enum", "velmora.code.enum"},       {"impl", "velmora.code.impl"},
      {"union", "velmora.code.union"},     {"trait", "velmora.code.trait"},
      {"trait_alias", "velmora.code.trait_alias"}, {"crate", "velmora.code.crate"},
      {"field", "velmora.code.field"},     {"macro", "velmora.code.macro"},
      {"struct", "velmora.code.struct"},   {"static", "velmora.code.static"},
      {"variant", "velmora.code.variant"}, {"proc_macro", "velmora.code.proc_macro"},
      {"assoc_type", "velmora.code.assoc_type"}, {"assoc_const", "velmora.code.assoc_const"},
      {"Fn", "Fn"},                        {"doc_block", "doc_block"},
      {"", ""},                            {"velmora.code.nothing", "velmora.code.nothing"},
      {"velmora.claim.assertion", "velmora.claim.assertion"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(normalize_code_kind(row.in), row.out);
  }
}

// Something must stand on both sides of the first dot, and later dots are not looked at. "a.b."
// passes because "b." follows its first dot, whereas "ab." has nothing after it, ".a.b" nothing
// before it and "Fn" no dot at all.
TEST(CodeKinds, ParseChecksOnlyTheFirstDot) {
  for (const char* ok : {"a.b", "a.b.", "a..b", "velmora.code.fn"}) {
    SCOPED_TRACE(ok);
    auto k = parse_code_kind(ok);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->str(), ok);
  }
  for (const char* bad : {"", ".a.b", "ab.", "Fn", "."}) {
    SCOPED_TRACE(bad);
    auto k = parse_code_kind(bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), K::BadSchemaKind);
  }
  // The input appears twice in the message: first in double quotes with its own quote escaped,
  // then in single quotes as it was given.
  EXPECT_EQ(parse_code_kind("x\"y").error().message(),
            "invalid schema kind \"x\\\"y\": schema kind 'x\"y' is malformed; expected 'namespace.local-name'");
}

TEST(CodeKinds, ReadCodeLocation) {
  using nlohmann::json;
  struct Row {
    const char* name;
    json attrs;
    CodeLocation want;
  } rows[] = {
      {"span", {{"span", {{"file", "a.rs"}, {"begin", {3, 1}}}}}, {"a.rs", 3}},
      {"source_span without span", {{"source_span", {{"file", "b.rs"}, {"begin", {3, 1}}}}}, {"b.rs", 3}},
      {"null span hides source_span",
       {{"span", nullptr}, {"source_span", {{"file", "b.rs"}, {"begin", {3, 1}}}}}, {"", 0}},
      {"negative line", {{"span", {{"file", "a.rs"}, {"begin", {-1}}}}}, {"a.rs", 0}},
      {"fractional line", {{"span", {{"file", "a.rs"}, {"begin", {2.5}}}}}, {"a.rs", 0}},
      {"string line", {{"span", {{"file", "a.rs"}, {"begin", {"7"}}}}}, {"a.rs", 0}},
      {"empty begin", {{"span", {{"file", "a.rs"}, {"begin", json::array()}}}}, {"a.rs", 0}},
      {"file not a string", {{"span", {{"file", 5}, {"begin", {9}}}}}, {"", 9}},
      {"attributes not an object", json::array({1, 2}), {"", 0}},
      {"no span at all", {{"name", "x"}}, {"", 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_code_location(row.attrs), row.want);
  }
}

// The tables read a node's location from its stored text, by simdjson for
// a short text and by the store's JSON reader for a long one: both give what
// read_code_location gives of the attributes the store reads from it.
TEST(CodeKinds, StoredTextsGiveTheSameLocationByEitherReading) {
  // Starts with a comma because it is put in after an existing member. It lengthens a text by over
  // 5000 bytes and leaves the location members alone.
  const std::string padding = ",\"pad\":\"" + std::string(5000, 'x') + "\"";
  // Includes spellings on which two JSON readers could easily part ways: repeated keys, where
  // either the first or the last could win, 3.0 and 1e2 as whole numbers written as fractions or
  // exponents, the largest unsigned 64-bit value, and an escaped character in the file name.
  const char* texts[] = {
      R"({"span":{"file":"a.rs","begin":[3,1]}})",
      R"({"source_span":{"file":"b.rs","begin":[4]}})",
      R"({"span":null,"source_span":{"file":"b.rs","begin":[3,1]}})",
      R"({"span":{"file":"a.rs","begin":[-1]}})",
      R"({"span":{"file":"a.rs","begin":[2.5]}})",
      R"({"span":{"file":"a.rs","begin":[3.0]}})",
      R"({"span":{"file":"a.rs","begin":["7"]}})",
      R"({"span":{"file":"a.rs","begin":[]}})",
      R"({"span":{"file":"a.rs","begin":{"0":9}}})",
      R"({"span":{"file":5,"begin":[9]}})",
      R"({"span":{"file":"a.rs","begin":[18446744073709551615]}})",
      R"({"span":{"file":"a.rs","begin":[1e2]}})",
      R"({"span":{"file":"a.rs","file":"z.rs","begin":[1],"begin":[2]}})",
      R"({"span":{"file":"a.rs"},"span":7,"source_span":{"file":"b.rs","begin":[3]}})",
      R"({"source_span":{"file":"b.rs","begin":[3]},"span":{"file":"a.rs","begin":[0]}})",
      R"({"span":{"file":"\u00e9.rs","begin":[1]}})",
      R"([{"span":{"file":"a.rs","begin":[1]}}])",
      R"("span")",
      R"({})",
  };
  // One reader takes the texts in turn, so a location left over from an earlier text would show up
  // as a mismatch.
  internal::AttrsReader reader;
  for (const char* text : texts) {
    for (bool long_text : {false, true}) {
      std::string stored = text;
      // Inserts before the closing brace. The size check leaves out "{}", where a leading comma
      // would make the JSON invalid; that text, the array and the bare string are simply read
      // twice in their short form.
      if (long_text && stored.starts_with("{") && stored.size() > 2) stored.insert(stored.size() - 1, padding);
      SCOPED_TRACE(stored.substr(0, 120));
      auto tree = common::read_json(stored);
      ASSERT_TRUE(tree);
      // The expected value is computed, not listed, so this case proves agreement only; the values
      // themselves are pinned in ReadCodeLocation.
      const CodeLocation want = read_code_location(*tree);
      ASSERT_TRUE(reader.read(stored));
      const auto got = reader.location();
      EXPECT_EQ(got.file, want.file);
      EXPECT_EQ(got.line, want.line);
    }
  }
}

}  // namespace
}  // namespace velmora::rust_indexer
