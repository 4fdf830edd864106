// velmora_library_list and velmora_library_get_entry on a temporary library,
// through the MCP request handler.
#include <gtest/gtest.h>

#include "fixtures/library/library_fixture.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class LibraryRead : public testing::LibraryToolTest {};

TEST_F(LibraryRead, ListRowsInKeyOrderWithTheirFlags) {
  // A library with no entries lists as an empty array, not as an error, and its entries directory
  // is there afterwards.
  EXPECT_EQ(ok("velmora_library_list"), "[]");
  ASSERT_TRUE(std::filesystem::is_directory(root_ / "entries"));

  // The title tests both sides of escaping: the quotes come back escaped, the two UTF-8 bytes of
  // the accented letter come back as they are.
  auto a = entry("a-2020", "Alpha \"quoted\" \xc3\xa9");
  a.metadata.doi = "10.1/a";
  a.pdf.present = true;  // no PDF file exists: the flag alone counts
  put(a);
  put(entry("b-2021", "Beta"));
  put(entry("c-2022", "Gamma"));
  write_file(root_ / "ocr" / "a-2020.jsonl", "");                      // empty, still present
  std::filesystem::create_directories(root_ / "embeddings" / "b-2021.bin");  // a directory counts

  // The rows are written by hand because their members are not in alphabetical order, which is
  // what dumping a json object would give. The accented bytes stand outside the raw literal, where
  // escapes have no effect.
  const std::string row_a =
      R"({"key":"a-2020","title":"Alpha \"quoted\" )" "\xc3\xa9" R"(","doi":"10.1/a","has_pdf":true,"has_ocr":true,"has_embedding":false})";
  const std::string row_b =
      R"({"key":"b-2021","title":"Beta","doi":null,"has_pdf":false,"has_ocr":false,"has_embedding":true})";
  const std::string row_c =
      R"({"key":"c-2022","title":"Gamma","doi":null,"has_pdf":false,"has_ocr":false,"has_embedding":false})";
  struct Row {
    json args;
    std::string text;
  };
  // A null limit means no limit, but 0 means no rows. A limit above the number of entries is not
  // an error.
  const Row rows[] = {
      {json::object(), "[" + row_a + "," + row_b + "," + row_c + "]"},
      {{{"limit", nullptr}}, "[" + row_a + "," + row_b + "," + row_c + "]"},
      {{{"limit", 0}}, "[]"},
      {{{"limit", 2}}, "[" + row_a + "," + row_b + "]"},
      {{{"limit", 10}}, "[" + row_a + "," + row_b + "," + row_c + "]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    EXPECT_EQ(ok("velmora_library_list", row.args), row.text);
  }
}

TEST_F(LibraryRead, ListFailsOnAnUnreadableEntryUnlessTheLimitStopsFirst) {
  put(entry("a-1"));
  put(entry("b-2"));
  // The key sorts last, so the two good entries are read before this one.
  put_raw("c-3", "schema_version = \"not a number\"\n");

  auto e = fails("velmora_library_list");
  EXPECT_EQ(e.code, -32603);
  EXPECT_TRUE(e.message.starts_with("read c-3: TOML parse error in ")) << e.message;
  EXPECT_EQ(e.data, json({{"key", "c-3"}, {"kind", "library_entry_failure"}}));
  // With the limit reached at b-2 the broken entry no longer matters. A listing that read
  // everything first and cut afterwards would fail here.
  EXPECT_EQ(json::parse(ok("velmora_library_list", {{"limit", 2}})).size(), 2u);
}

// A flag whose file's status cannot be read for any cause but absence fails
// the call: it must not read as "no embedding". Absence, a dangling link
// included, is false.
TEST_F(LibraryRead, ListFailsWhenAFlagsFileCannotBeLookedAt) {
  put(entry("a-1"));
  std::filesystem::create_directories(root_ / "embeddings");
  // The target is relative to the embeddings directory, where nothing has that name.
  std::filesystem::create_symlink("nowhere", root_ / "embeddings" / "a-1.bin");
  EXPECT_EQ(json::parse(ok("velmora_library_list"))[0]["has_embedding"], false) << "a dangling link is absence";

  // Removes the link itself. It has to go first, since creating a link over an existing name
  // fails.
  std::filesystem::remove(root_ / "embeddings" / "a-1.bin");
  // The two links point at each other, so following either one never ends and the system reports a
  // loop instead of absence.
  std::filesystem::create_symlink("a-1.loop", root_ / "embeddings" / "a-1.bin");
  std::filesystem::create_symlink("a-1.bin", root_ / "embeddings" / "a-1.loop");
  auto e = fails("velmora_library_list");
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "read a-1: " + (root_ / "embeddings" / "a-1.bin").string() +
                           ": Too many levels of symbolic links");
  EXPECT_EQ(e.data, json({{"key", "a-1"}, {"kind", "library_entry_failure"}}));
}

TEST_F(LibraryRead, LibraryThatCannotBeOpened) {
  // With a plain file at the root, no directory can be made or opened below it.
  write_file(root_, "a file where the library should be");
  for (const char* tool : {"velmora_library_list", "velmora_library_get_entry"}) {
    SCOPED_TRACE(tool);
    // Both tools get the same arguments. The listing has no use for a key, yet the error is still
    // the one about opening.
    auto e = fails(tool, {{"key", "k"}});
    EXPECT_EQ(e.code, -32603);
    EXPECT_TRUE(e.message.starts_with("open library: library I/O error: ")) << e.message;
    // No key in the data, since the failure concerns the library and not one entry.
    EXPECT_EQ(e.data, json({{"kind", "library_open_failure"}}));
  }
}

TEST_F(LibraryRead, GetEntryWritesEveryMemberInRecordOrder) {
  // 1700000000 is 2023-11-14T22:13:20Z. The offsets added to it below test how fractions are
  // written: 120ms gives .120, 1us gives .000001 and 1ns gives .000000001. Digits come in groups
  // of three, and a whole second has no fraction at all.
  const cite::DateTime t0{std::chrono::seconds(1700000000)};
  cite::Entry e = entry("doe-2024-full", "Full");
  e.audit_status = cite::AuditStatus::VerifiedNonDoi;
  e.updated_at = t0 + 120ms;
  e.metadata.type = cite::EntryType::Article;
  e.metadata.authors = {"Doe, Jane", "Roe, Rick"};
  e.metadata.year = 2024;
  e.metadata.volume = "7";
  e.metadata.pages = "1-10";
  e.metadata.publisher = "Pub";
  e.metadata.journal = "J. Tests";
  e.metadata.doi = "10.1/x";
  e.metadata.arxiv_id = "2401.00001";
  e.metadata.arxiv_version = 2;
  e.metadata.langid = "en";
  e.pdf = {true, std::filesystem::path("pdfs/doe-2024-full.pdf"), "ab", 1234, cite::AcquiredFrom::DoiDownload};
  // The fourth value, the label, is left empty on purpose of the format: it is written as "" and
  // not as null.
  e.supplements.push_back({"data.csv", "supplements/doe-2024-full/data.csv", "text/csv", "", "cd", 5, t0 + 1us});
  e.provenance = {cite::DiscoveredBy::Human, t0 + 1ns, cite::SourceOfTruth::Crossref};
  e.zotero = {true, "ABCD", t0, 42};
  e.audits.push_back({t0, cite::SourceOfTruth::Crossref, 1, {"doi", "title"}, {}, "h"});
  e.embeddings = {1, "e", "m", 384};
  put(e);

  // The text is compared as a whole, so a change in member order, in number format or in the
  // handling of unset values shows up. Unset members such as edition and series are written as
  // null and not left out.
  EXPECT_EQ(ok("velmora_library_get_entry", {{"key", "doe-2024-full"}}),
            R"({"schema_version":1,"key":"doe-2024-full","audit_status":"verified_non_doi",)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.120Z",)"
            R"("metadata":{"type":"article","title":"Full","authors":["Doe, Jane","Roe, Rick"],"year":2024,)"
            R"("edition":null,"series":null,"volume":"7","number":null,"pages":"1-10","publisher":"Pub",)"
            R"("address":null,"journal":"J. Tests","booktitle":null,"isbn":null,"issn":null,"doi":"10.1/x",)"
            R"("arxiv_id":"2401.00001","arxiv_version":2,"url":null,"eid":null,"langid":"en"},)"
            R"("pdf":{"present":true,"path":"pdfs/doe-2024-full.pdf","sha256":"ab","size_bytes":1234,)"
            R"("acquired_from":"doi_download"},)"
            R"("supplements":[{"filename":"data.csv","path":"supplements/doe-2024-full/data.csv",)"
            R"("media_type":"text/csv","label":"","sha256":"cd","size_bytes":5,)"
            R"("added_at":"2023-11-14T22:13:20.000001Z"}],)"
            R"("provenance":{"discovered_by":"human","discovered_at":"2023-11-14T22:13:20.000000001Z",)"
            R"("source_of_truth":"crossref"},)"
            R"("zotero":{"sync_enabled":true,"item_key":"ABCD","last_pushed_at":"2023-11-14T22:13:20Z",)"
            R"("last_pushed_version":42},)"
            R"("audits":[{"at":"2023-11-14T22:13:20Z","by":"crossref","schema_version":1,)"
            R"("fields_matched":["doi","title"],"fields_changed":[],"audit_hash":"h"}],)"
            R"("embeddings":{"version":1,"sha256":"e","model_name":"m","dim":384},)"
            R"("citekey_algorithm_version":2})");

  // A plain entry: no supplements member, the other records always there.
  put(entry("plain"));
  // Emptiness takes different forms here. Unset pdf members are null, the zotero item key and the
  // embedding names are empty strings, and the embedding numbers are 0. An empty audits list is
  // written as [], while an empty supplements list is left out.
  EXPECT_EQ(ok("velmora_library_get_entry", {{"key", "plain"}}),
            R"({"schema_version":1,"key":"plain","audit_status":"verified",)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z",)"
            R"("metadata":{"type":"misc","title":"A title","authors":["Doe, Jane"],"year":null,)"
            R"("edition":null,"series":null,"volume":null,"number":null,"pages":null,"publisher":null,)"
            R"("address":null,"journal":null,"booktitle":null,"isbn":null,"issn":null,"doi":null,)"
            R"("arxiv_id":null,"arxiv_version":null,"url":null,"eid":null,"langid":null},)"
            R"("pdf":{"present":false,"path":null,"sha256":null,"size_bytes":null,"acquired_from":null},)"
            R"("provenance":{"discovered_by":"agent","discovered_at":"2023-11-14T22:13:20Z",)"
            R"("source_of_truth":"manual"},)"
            R"("zotero":{"sync_enabled":false,"item_key":"","last_pushed_at":null,"last_pushed_version":null},)"
            R"("audits":[],"embeddings":{"version":0,"sha256":"","model_name":"","dim":0},)"
            R"("citekey_algorithm_version":2})");
}

TEST_F(LibraryRead, GetEntryFailuresAreNotFoundWithTheKey) {
  // The array is never closed, so the file is there but doesn't parse.
  put_raw("broken", "not = [toml\n");
  // Files a key with a separator would reach if it were used as a path.
  put(entry("x"));
  // From the entries directory, "../y" would lead to this file.
  write_file(root_ / "y.toml", "");
  // The explicit length keeps the NUL in the key. Cut at the NUL, it would be "x", an entry that
  // exists.
  const std::string nul_key("x\0", 2);
  struct Row {
    std::string key;
    std::string message_prefix;
  };
  // The key comes back unchanged in the message, odd characters included. "sub/../x" would reach
  // the real entry x if the path were normalised. The last row gives just a prefix, as the
  // parser's own text follows.
  const Row rows[] = {
      {"nope", "entry nope: entry not found: nope"},
      {"../y", "entry ../y: entry not found: ../y"},
      {"sub/../x", "entry sub/../x: entry not found: sub/../x"},
      {"a\\x", "entry a\\x: entry not found: a\\x"},
      {"c:x", "entry c:x: entry not found: c:x"},
      {nul_key, "entry " + nul_key + ": entry not found: " + nul_key},
      {"broken", "entry broken: TOML parse error in "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    auto e = fails("velmora_library_get_entry", {{"key", row.key}});
    EXPECT_EQ(e.code, -32602);
    EXPECT_TRUE(e.message.starts_with(row.message_prefix)) << e.message;
    // The broken entry is reported as not found too, with the invalid-parameters code. The listing
    // treats the same kind of damage as an internal error, -32603 with library_entry_failure.
    EXPECT_EQ(e.data, json({{"key", row.key}, {"kind", "library_entry_not_found"}}));
  }
}

TEST_F(LibraryRead, ArgumentsThatDoNotDecode) {
  struct Row {
    const char* tool;
    json args;
  };
  // Nothing is converted: the string "3" is no limit, 1.5 is not rounded and a numeric key is not
  // turned into text.
  const Row rows[] = {
      {"velmora_library_list", {{"limit", -1}}},
      {"velmora_library_list", {{"limit", 1.5}}},
      {"velmora_library_list", {{"limit", "3"}}},
      {"velmora_library_get_entry", json::object()},
      {"velmora_library_get_entry", {{"key", 7}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto e = fails(row.tool, row.args);
    EXPECT_EQ(e.code, -32602);
    EXPECT_TRUE(e.message.starts_with("failed to deserialize parameters: ")) << e.message;
    // An unknown key gives -32602 as well, so a client can tell the two apart by whether data is
    // present.
    EXPECT_FALSE(e.data.has_value());
  }
}

}  // namespace
}  // namespace velmora::daemon::mcp
