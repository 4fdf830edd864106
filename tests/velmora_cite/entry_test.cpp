/*
 * Checks how an Entry is turned into TOML and back, and how entry files are kept in a library
 * folder. The text tests lean on a golden file and its twin in memory, golden_entry: a case
 * changes one of them and compares the result with the other, so the two must be edited together.
 * The EntryStoreTest cases then run write_entry and read_entry on a temporary library, where the
 * rules for keys as file names, the kinds of failure and the removal of temporaries come in.
 */
#include "velmora_cite/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"
#include "velmora_common/log.hpp"

namespace velmora::cite {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// The source directory is compiled in, so the file is found whatever the working directory of the
// test run is.
const fs::path kGoldenPath = fs::path(VELMORA_SOURCE_DIR) / "tests/velmora_cite/testdata/golden_entry.toml";

DateTime dt(std::string_view text) { return common::parse_rfc3339(text).value(); }

// The entry that the golden file holds.
Entry golden_entry() {
  // The values are picked to exercise the writer: quotes and a backslash in the title, non-ASCII
  // names, time fractions of three, six and nine digits, and an audit with a filled second list
  // beside one without. Changing a value here means changing the golden file too, and often the
  // literal text that the edits below search for.
  Entry e;
  e.schema_version = 1;
  e.key = "smith-2020-gra";
  e.audit_status = AuditStatus::Verified;
  e.created_at = dt("2024-05-01T09:30:00Z");
  e.updated_at = dt("2024-05-01T09:30:00.250Z");
  auto& m = e.metadata;
  m.type = EntryType::Article;
  m.title = "Graph Methods for \"Soil\" Moisture \\ Retention";
  // The literal is split after \xB6 because a hex escape swallows every hex digit that follows,
  // and the "d" and "e" of "del" are hex digits.
  m.authors = {"Smith, Jane", "Doe, John", "G\xC3\xB6" "del, Kurt"};
  m.year = 2020;
  // A set 0 differs from no edition: the golden file has the line "edition = 0", while the minimal
  // entry further down is written without one.
  m.edition = 0;
  m.series = "";
  m.volume = "12";
  m.number = "3";
  m.pages = "101-119";
  m.publisher = "\xC3\x89lan Press";
  m.address = "Paris";
  m.journal = "Journal of Soil Science";
  m.booktitle = "Proceedings of the Soil Workshop";
  m.isbn = "9780306406157";
  m.issn = "1234-5678";
  m.doi = "10.1000/xyz123";
  m.arxiv_id = "2101.00001";
  m.arxiv_version = 2;
  m.url = "https://example.org/paper?id=1";
  m.eid = "e42";
  m.langid = "english";
  e.pdf = Pdf{true, fs::path("pdfs/smith-2020-gra.pdf"),
              "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 123456, AcquiredFrom::DoiDownload};
  e.supplements = {
      Supplement{"data.csv", "supplements/smith-2020-gra/data.csv", "text/csv", "Raw data",
                 "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", 2048,
                 dt("2024-05-02T10:00:00.000005Z")},
      Supplement{"code.zip", "supplements/smith-2020-gra/code.zip", "application/zip", "",
                 "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9", 0,
                 dt("2024-05-03T11:00:00.000000500Z")},
  };
  e.provenance = Provenance{DiscoveredBy::Agent, dt("2024-05-01T09:30:00Z"), SourceOfTruth::Crossref};
  e.zotero = ZoteroLink{true, "ABCD2345", dt("2024-06-01T12:00:00.005Z"), 57};
  e.audits = {
      AuditEvent{dt("2024-05-01T09:30:00Z"), SourceOfTruth::Crossref, 1, {"doi", "title"}, {}, ""},
      AuditEvent{dt("2024-07-01T08:00:00.123456789Z"), SourceOfTruth::GoogleBooks, 1, {"isbn"},
                 {"pdf.sha256", "title"}, "h1"},
  };
  e.embeddings = Embeddings{3, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                            "BAAI/bge-small-en-v1.5", 384};
  e.citekey_algorithm_version = 2;
  return e;
}

// The golden text, edited: each `from` must occur exactly once.
std::string edit(std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  // The changes are applied one after the other, so a later `from` is searched in text that the
  // earlier ones have already altered. A missing `from` is reported and skipped; an ambiguous one
  // is reported, and its first occurrence is still replaced.
  std::string text = slurp(kGoldenPath);
  for (auto [from, to] : changes) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos == std::string::npos) continue;
    EXPECT_EQ(text.find(from, pos + 1), std::string::npos) << "ambiguous edit: " << from;
    text.replace(pos, from.size(), to);
  }
  return text;
}
std::string edit(std::string_view from, std::string_view to) { return edit({{from, to}}); }

// The golden text without the `nth` table under `header` (up to the next header).
std::string without_table(std::string_view header, int nth = 0) {
  std::string text = slurp(kGoldenPath);
  // The newlines on both sides make this match a whole header line, not the same characters inside
  // a value or a longer header.
  std::string needle = "\n" + std::string(header) + "\n";
  auto pos = text.find(needle);
  // Counting starts at 0, so nth = 1 picks the second table of an array such as [[supplements]].
  for (int i = 0; i < nth && pos != std::string::npos; ++i) pos = text.find(needle, pos + 1);
  EXPECT_NE(pos, std::string::npos) << header;
  if (pos == std::string::npos) return text;
  // The search starts one past the newline that opens this header, or it would find the header
  // itself. The cut stops before the newline of the next header, which therefore still starts on
  // its own line; for the last table the cut runs to the end of the text.
  auto end = text.find("\n[", pos + 1);
  text.erase(pos, end == std::string::npos ? std::string::npos : end - pos);
  return text;
}

// Works on text that has already been edited, where edit would start again from the golden file.
// Unlike edit it accepts several occurrences and changes the first, which the rows that turn a
// double-bracket header into a single one depend on.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Both directions are compared with something fixed. A plain round trip would pass if the reader
// and the writer shared a mistake, such as swapping two fields, and it would not notice a change
// in key order, quoting or layout.
TEST(EntryFileTest, GoldenFileReadsAndWritesBackByteForByte) {
  std::string golden = slurp(kGoldenPath);
  ASSERT_FALSE(golden.empty());
  auto entry = entry_from_toml(golden, kGoldenPath);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(*entry, golden_entry());
  auto text = entry_to_toml(*entry);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, golden);
}

// The reader refuses missing required keys, wrong types, numbers out of range and names it does
// not know, and its message has to point at the place.
TEST(EntryFileTest, EditsThatMakeTheFileUnreadable) {
  struct Row {
    std::string name;
    std::string text;
    std::string needle;  // part of the reader's message
  };
  // Rows that remove two keys fix which one is named: title before authors, filename before
  // added_at, at before by. Names of variants are matched with their case. 4294967296 is one above
  // the largest u32. Times must be quoted strings with an offset, and the year 3000 lies beyond a
  // signed 64-bit count of nanoseconds since 1970, which ends in 2262. A single-bracket header
  // makes one table, where the reader wants an array of tables even for one element.
  std::vector<Row> rows = {
      {"no created_at", edit("created_at = \"2024-05-01T09:30:00Z\"\n", ""), "missing field `created_at`"},
      {"no key", edit("key = \"smith-2020-gra\"\n", ""), "missing field `key`"},
      {"no zotero table", without_table("[zotero]"), "missing field `zotero`"},
      {"no provenance table", without_table("[provenance]"), "missing field `provenance`"},
      {"no metadata type", edit("type = \"article\"\n", ""), "missing field `type` in table `metadata`"},
      {"no title nor authors names title",
       edit("title = \"Graph Methods for \\\"Soil\\\" Moisture \\\\ Retention\"\nauthors = [\n    \"Smith, Jane\",\n"
            "    \"Doe, John\",\n    \"G\xC3\xB6" "del, Kurt\",\n]\n",
            ""),
       "missing field `title`"},
      {"pdf without present", edit("present = true\n", ""), "missing field `present` in table `pdf`"},
      {"supplement without added_at", edit("added_at = \"2024-05-02T10:00:00.000005Z\"\n", ""),
       "missing field `added_at` in table `supplements[0]`"},
      {"supplement without filename and added_at",
       edit({{"filename = \"code.zip\"\n", ""}, {"added_at = \"2024-05-03T11:00:00.000000500Z\"\n", ""}}),
       "missing field `filename` in table `supplements[1]`"},
      {"audit without audit_hash", edit("audit_hash = \"h1\"\n", ""), "missing field `audit_hash` in table `audits[1]`"},
      {"audit without at and by",
       edit("at = \"2024-07-01T08:00:00.123456789Z\"\nby = \"google_books\"\n", ""), "missing field `at`"},
      {"capital status", edit("\"verified\"", "\"Verified\""), "unknown variant `Verified`"},
      {"unknown discoverer", edit("\"agent\"", "\"robot\""), "unknown variant `robot`"},
      {"capital acquisition", edit("\"doi_download\"", "\"Doi_download\""), "`doi_download`"},
      {"report is not a type", edit("\"article\"", "\"report\""), "`techreport`"},
      {"unknown audit source", edit("\"google_books\"", "\"google\""), "`open_library`, `google_books`"},
      {"year as digits", edit("year = 2020", "year = \"2020\""), "for key `metadata.year`"},
      {"year as float", edit("year = 2020", "year = 2020.0"), "invalid type: float"},
      {"negative year", edit("year = 2020", "year = -1"), "invalid value: integer -1, expected u32"},
      {"year above u32", edit("year = 2020", "year = 4294967296"), "expected u32"},
      {"negative size", edit("size_bytes = 123456", "size_bytes = -1"), "expected u64"},
      {"flag as string", edit("sync_enabled = true", "sync_enabled = \"true\""), "expected a boolean"},
      {"author as number", edit("\"Doe, John\",", "7,"), "metadata.authors[1]"},
      {"unquoted date-time", edit("\"2024-05-01T09:30:00.250Z\"", "2024-05-01T09:30:00.250Z"),
       "expected an RFC 3339 formatted date and time string"},
      {"unquoted push time", edit("\"2024-06-01T12:00:00.005Z\"", "2024-06-01T12:00:00.005Z"), "last_pushed_at"},
      {"date-time without offset", edit("\"2024-05-01T09:30:00.250Z\"", "\"2024-05-01T09:30:00.250\""),
       "updated_at"},
      {"date-time beyond the clock", edit("\"2024-05-01T09:30:00.250Z\"", "\"3000-01-01T00:00:00Z\""), "updated_at"},
      {"supplements as one table",
       replace_once(without_table("[[supplements]]", 1), "[[supplements]]", "[supplements]"),
       "expected an array of tables for key `supplements`"},
      {"one audit with one bracket", replace_once(without_table("[[audits]]", 1), "[[audits]]", "[audits]"),
       "expected an array of tables for key `audits`"},
      {"not TOML", "schema_version = \n", ""},
      // Non-ASCII where the parser looks for whitespace.
      {"non-ASCII in a bare key", edit("source_of_truth", "source_of_tr\xCF\x99uth"), ""},
      {"table header key starting with a sign", edit({{"[[supplements]]\nfilename = \"data", "[$supplements]]\nfilename = \"data"}}), ""},
      {"non-ASCII in a value position", edit("year = 2020", "year = \xC3\xA9" "2020"), ""},
      {"non-ASCII after a value", edit("publisher = \"", "publisher = 3\"\xC3\x89"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = entry_from_toml(row.text, "/lib/entries/x.toml");
    ASSERT_FALSE(got) << row.text;
    EXPECT_EQ(got.error().kind(), CiteError::Kind::TomlParse);
    // The path handed in with the text is what the message names, so a user can tell which file is
    // at fault.
    EXPECT_TRUE(got.error().message().starts_with("TOML parse error in /lib/entries/x.toml: "));
    EXPECT_NE(got.error().message().find(row.needle), std::string::npos) << got.error().message();
  }
}

// The reader is lenient about keys it does not know, about key order and about how a value is
// spelled, and it fills in defaults for some missing keys. The writer does not preserve any of
// that: unknown keys are lost, and the text returns to the one fixed form.
TEST(EntryFileTest, EditsThatStillRead) {
  struct Row {
    std::string name;
    std::string text;
    std::function<void(Entry&)> expect;  // applied to the golden entry
    std::function<void(std::string&)> rewritten;  // applied to the golden text; none: the golden text
  };
  // The strings are captured by value because the returned function outlives the call. `from` has
  // to occur in the text: find would otherwise return npos, and replacing at npos throws.
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string& t) { t.replace(t.find(from), from.size(), to); };
  };
  // An offset is folded into UTC, so 11:30:00.250+02:00 equals the golden 09:30:00.250Z and is
  // written back in that form. A missing algorithm version is read as 1, not as the golden 2, and
  // that 1 then appears in the rewritten file.
  std::vector<Row> rows = {
      {"unknown keys dropped",
       edit("citekey_algorithm_version = 2\n", "citekey_algorithm_version = 2\nextra = [1, 2]\n[extra_table]\nx = 1\n"),
       [](Entry&) {}, nullptr},
      {"unknown provenance key", edit("source_of_truth = \"crossref\"\n", "source_of_truth = \"crossref\"\nnote = 3\n"),
       [](Entry&) {}, nullptr},
      {"unknown audit and metadata keys",
       edit({{"audit_hash = \"h1\"\n", "audit_hash = \"h1\"\nnote = \"x\"\n"},
             {"langid = \"english\"\n", "langid = \"english\"\ncolour = true\n"}}),
       [](Entry&) {}, nullptr},
      {"offset converted to UTC", edit("\"2024-05-01T09:30:00.250Z\"", "\"2024-05-01T11:30:00.250+02:00\""),
       [](Entry&) {}, nullptr},
      {"lower-case t and z", edit("\"2024-05-01T09:30:00.250Z\"", "\"2024-05-01t09:30:00.250z\""), [](Entry&) {},
       nullptr},
      {"no algorithm version", edit("citekey_algorithm_version = 2\n", ""),
       [](Entry& e) { e.citekey_algorithm_version = 1; },
       replace("citekey_algorithm_version = 2", "citekey_algorithm_version = 1")},
      {"supplement without label", edit("label = \"Raw data\"\n", ""), [](Entry& e) { e.supplements[0].label = ""; },
       replace("label = \"Raw data\"", "label = \"\"")},
      {"zotero with only item_key",
       edit({{"sync_enabled = true\n", ""}, {"last_pushed_at = \"2024-06-01T12:00:00.005Z\"\n", ""},
             {"last_pushed_version = 57\n", ""}}),
       [](Entry& e) { e.zotero = ZoteroLink{false, "ABCD2345", std::nullopt, std::nullopt}; },
       [](std::string& t) {
         // The flag comes back as an explicit false, because the writer puts it out even when the
         // reader did not find it. The two push keys stay away, since an optional without a value
         // has no line; they can be removed as one piece because they are neighbours in the golden
         // file.
         t = replace_once(t, "sync_enabled = true", "sync_enabled = false");
         t = replace_once(t, "last_pushed_at = \"2024-06-01T12:00:00.005Z\"\nlast_pushed_version = 57\n", "");
       }},
      {"empty embeddings table",
       edit("version = 3\nsha256 = \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
            "model_name = \"BAAI/bge-small-en-v1.5\"\ndim = 384\n",
            ""),
       [](Entry& e) { e.embeddings = Embeddings{}; },
       replace("version = 3\nsha256 = \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
               "model_name = \"BAAI/bge-small-en-v1.5\"\ndim = 384\n",
               "version = 0\nsha256 = \"\"\nmodel_name = \"\"\ndim = 0\n")},
      {"keys in another order", edit("year = 2020\nedition = 0\n", "edition = 0\nyear = 2020\n"), [](Entry&) {},
       nullptr},
      {"non-ASCII after a line-ending backslash",
       edit("langid = \"english\"", "langid = \"\"\"eng\\\n  \xC2\xA1lish\"\"\""),
       [](Entry& e) { e.metadata.langid = "eng\xC2\xA1lish"; },
       replace("langid = \"english\"", "langid = \"eng\xC2\xA1lish\"")},
      {"non-ASCII in comments and strings",
       edit("langid = \"english\"\n", "langid = \"\"\"english\"\"\" # G\xC3\xB6" "del \"\n# \xE2\x80\x83'\n"),
       [](Entry&) {}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = entry_from_toml(row.text, "x.toml");
    ASSERT_TRUE(got) << got.error().message();
    // Each row starts from a fresh golden entry, so an expected change cannot leak into the next
    // row.
    Entry want = golden_entry();
    row.expect(want);
    EXPECT_EQ(*got, want);
    // The text is compared as well as the entry, since two equal entries say nothing about what is
    // lost or reordered on disk.
    std::string expected_text = slurp(kGoldenPath);
    if (row.rewritten) row.rewritten(expected_text);
    EXPECT_EQ(entry_to_toml(*got).value(), expected_text);
  }
}

TEST(EntryFileTest, MinimalFileGainsDefaultsWhenWrittenAgain) {
  // Supplements, audits, the algorithm version and the embeddings table are left out, and [zotero]
  // is a bare header. The header itself has to stay, as a file without that table is refused. The
  // schema version of 7 is neither rejected nor changed to another number.
  std::string minimal =
      "schema_version = 7\nkey = \"k\"\naudit_status = \"no_doi\"\ncreated_at = \"2024-01-01T00:00:00Z\"\n"
      "updated_at = \"2024-01-01T00:00:00Z\"\n[metadata]\ntype = \"misc\"\ntitle = \"\"\nauthors = []\n"
      "[pdf]\npresent = false\n[provenance]\ndiscovered_by = \"zotero\"\ndiscovered_at = \"2024-01-01T00:00:00Z\"\n"
      "source_of_truth = \"zotero\"\n[zotero]\n";
  auto got = entry_from_toml(minimal, "k.toml");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->supplements.empty());
  EXPECT_TRUE(got->audits.empty());
  EXPECT_EQ(got->embeddings, Embeddings{});
  EXPECT_EQ(got->zotero, ZoteroLink{});
  EXPECT_EQ(got->pdf, Pdf{});
  EXPECT_EQ(got->metadata, Metadata{});
  EXPECT_EQ(got->citekey_algorithm_version, 1u);
  // The empty audit list is written as a key and has to stand before the first table header,
  // because after one it would belong to that table. Empty supplements leave no line at all. The
  // zotero and embeddings tables are written out with their defaults, so the file grows on its
  // first rewrite and keeps this form from then on.
  EXPECT_EQ(entry_to_toml(*got).value(),
            "schema_version = 7\n"
            "key = \"k\"\n"
            "audit_status = \"no_doi\"\n"
            "created_at = \"2024-01-01T00:00:00Z\"\n"
            "updated_at = \"2024-01-01T00:00:00Z\"\n"
            "audits = []\n"
            "citekey_algorithm_version = 1\n"
            "\n[metadata]\ntype = \"misc\"\ntitle = \"\"\nauthors = []\n"
            "\n[pdf]\npresent = false\n"
            "\n[provenance]\ndiscovered_by = \"zotero\"\ndiscovered_at = \"2024-01-01T00:00:00Z\"\n"
            "source_of_truth = \"zotero\"\n"
            "\n[zotero]\nsync_enabled = false\nitem_key = \"\"\n"
            "\n[embeddings]\nversion = 0\nsha256 = \"\"\nmodel_name = \"\"\ndim = 0\n");
}

// The fraction has 0, 3, 6 or 9 digits, the smallest group of three that loses nothing. 5'000'000
// ns becomes .005 and 5'000 ns becomes .000005, while 500 ns needs all nine digits as .000000500.
// Zeros within a group stay, so a quarter of a second is .250 and not .25.
TEST(EntryFileTest, DateTimesUseTheFewestFractionDigits) {
  struct Row {
    std::int64_t nanos;
    std::string text;
  };
  const DateTime base = dt("2024-05-01T09:30:00Z");
  for (const auto& row : {Row{0, "2024-05-01T09:30:00Z"}, Row{5'000'000, "2024-05-01T09:30:00.005Z"},
                          Row{5'000, "2024-05-01T09:30:00.000005Z"}, Row{500, "2024-05-01T09:30:00.000000500Z"},
                          Row{250'000'000, "2024-05-01T09:30:00.250Z"}, Row{1, "2024-05-01T09:30:00.000000001Z"}}) {
    SCOPED_TRACE(row.text);
    Entry e = golden_entry();
    // The same instant goes into a plain and an optional field, which sit in different tables, so
    // both ways of writing a time are held to one format.
    e.updated_at = base + std::chrono::nanoseconds(row.nanos);
    e.zotero.last_pushed_at = e.updated_at;
    auto text = entry_to_toml(e).value();
    EXPECT_NE(text.find("updated_at = \"" + row.text + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("last_pushed_at = \"" + row.text + "\"\n"), std::string::npos);
    EXPECT_EQ(entry_from_toml(text, "x").value(), e);
  }
}

// None or one author stays on a single line. Longer lists put each name on its own line, indented
// by four spaces and followed by a comma, the last one included. The rows jump from one to three;
// two authors are covered by the line count of the next test.
TEST(EntryFileTest, AuthorArraysOneLinePerElementFromTwo) {
  struct Row {
    std::vector<std::string> authors;
    std::string text;
  };
  for (const auto& row : {Row{{}, "authors = []\n"}, Row{{"A, B"}, "authors = [\"A, B\"]\n"},
                          Row{{"A", "B", "C"}, "authors = [\n    \"A\",\n    \"B\",\n    \"C\",\n]\n"}}) {
    SCOPED_TRACE(row.text);
    Entry e = golden_entry();
    e.metadata.authors = row.authors;
    auto text = entry_to_toml(e).value();
    // The newline in front ties the match to the start of a line, so the tail of some longer key
    // cannot satisfy it.
    EXPECT_NE(text.find("\n" + row.text), std::string::npos) << text;
    EXPECT_EQ(entry_from_toml(text, "x").value(), e);
  }
}

TEST(EntryFileTest, HostileStringsRoundTripWithoutAddingKeys) {
  std::vector<std::string> hostile = {
      "x\"\nkey = \"evil",
      "\\\"\n[pdf]\npresent = true\n#",
      "line\r\nbreak",
      "tab\tand\bbell\x07 and \x1f and \x7f",
      std::string("nul\0byte", 8),
      "]\n\n[[audits]]\nat = 1",
      "'''literal''' \"\"\"basic\"\"\"",
      "\\u0041 \\n not escapes",
      "\xE2\x80\xA8 line separator, \xF0\x9F\x98\x80 emoji",
  };
  for (const auto& s : hostile) {
    SCOPED_TRACE(log::debug_quote(s));
    Entry e = golden_entry();
    // The string is placed where values are written in different surroundings: plain keys, an
    // array, an audit, the zotero table and a file path.
    e.metadata.title = s;
    e.metadata.authors = {s, s};
    e.metadata.series = s;
    e.audits[0].audit_hash = s;
    e.audits[0].fields_changed = {s};
    e.zotero.item_key = s;
    e.pdf.path = fs::path(s);
    auto text = entry_to_toml(e);
    ASSERT_TRUE(text) << text.error().message();
    auto back = entry_from_toml(*text, "x");
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, e);
    // Every line is a header, a blank, an array element or closing bracket,
    // or one of the keys the writer owns: nothing a value could smuggle in.
    std::string golden = slurp(kGoldenPath);
    // A line break inside a value must be written as an escape and so adds no line; a raw one
    // would raise this count even if the text still parsed.
    auto lines = std::count(text->begin(), text->end(), '\n');
    // Two authors instead of three: one line fewer than the golden file.
    EXPECT_EQ(lines, std::count(golden.begin(), golden.end(), '\n') - 1) << *text;
  }
}

// TOML integers are signed 64-bit and TOML text is UTF-8, so some values that an Entry can hold
// cannot be written. The writer reports an error for them and does not clip or replace the value.
TEST(EntryFileTest, ValuesWithoutATomlFormFailTheWrite) {
  struct Row {
    std::string name;
    std::function<void(Entry&)> change;
    std::string message;
  };
  // 9223372036854775808 is 2^63, the first size that does not fit. The byte strings break UTF-8 in
  // different ways: \xc3 starts a sequence that never continues, \x80 continues one that never
  // started, and \xed\xa0\x80 has the right shape but encodes a surrogate, which UTF-8 forbids.
  std::vector<Row> rows = {
      {"pdf size above i64", [](Entry& e) { e.pdf.size_bytes = 9223372036854775808ULL; }, "out-of-range value for u64"},
      {"supplement size", [](Entry& e) { e.supplements[1].size_bytes = ~0ULL; }, "out-of-range value for u64"},
      {"push version", [](Entry& e) { e.zotero.last_pushed_version = 9223372036854775808ULL; },
       "out-of-range value for u64"},
      {"pdf path", [](Entry& e) { e.pdf.path = fs::path("pdfs/\xff.pdf"); }, "path contains invalid UTF-8 characters"},
      {"supplement path", [](Entry& e) { e.supplements[0].path = fs::path("\xc3"); },
       "path contains invalid UTF-8 characters"},
      {"title", [](Entry& e) { e.metadata.title = "\xed\xa0\x80"; }, "invalid UTF-8"},
      {"author", [](Entry& e) { e.metadata.authors.push_back("\x80"); }, "invalid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Entry e = golden_entry();
    row.change(e);
    auto got = entry_to_toml(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CiteError::Kind::TomlSerialise);
    EXPECT_NE(got.error().message().find(row.message), std::string::npos) << got.error().message();
  }
  Entry e = golden_entry();
  // One less, 2^63 - 1, is the largest value that can be written and has to pass.
  e.pdf.size_bytes = 9223372036854775807ULL;
  EXPECT_TRUE(entry_to_toml(e));
}

class EntryStoreTest : public ::testing::Test {
 protected:
  // The library must be opened first, because write_entry fails when the entries folder is absent.
  // EXPECT is used since the ASSERT macros return from the function, which a constructor does not
  // allow.
  EntryStoreTest() { EXPECT_TRUE(open_library(root())); }
  const fs::path& root() const { return tmp_.path(); }
  fs::path entries() const { return root() / "entries"; }
  // Takes in every name in the folder and not just those ending in .toml, so that a temporary left
  // by a write shows up. The sort makes the unspecified directory order comparable.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& d : fs::directory_iterator(entries())) out.push_back(d.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_;
};

TEST_F(EntryStoreTest, WrittenEntriesReadBackEqual) {
  Entry e = golden_entry();
  ASSERT_TRUE(write_entry(root(), e));
  // The stored bytes are exactly the golden text, so write_entry adds nothing of its own around
  // the result of entry_to_toml.
  EXPECT_EQ(slurp(entries() / "smith-2020-gra.toml"), slurp(kGoldenPath));
  EXPECT_EQ(names(), std::vector<std::string>{"smith-2020-gra.toml"});  // no temporary left
  auto back = read_entry(root(), "smith-2020-gra");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);

  // A shorter text now replaces a longer one; a remainder of the old file would show up as a parse
  // error or as audits that should be gone.
  e.metadata.title = "Shorter";
  e.audits.clear();
  ASSERT_TRUE(write_entry(root(), e));
  EXPECT_EQ(read_entry(root(), "smith-2020-gra").value(), e);
  EXPECT_EQ(names(), std::vector<std::string>{"smith-2020-gra.toml"});
}

TEST_F(EntryStoreTest, ReadingRefusesKeysWithSeparatorsBeforeTouchingTheDisk) {
  // Files exist under each of these names, so only the refusal explains the error.
  write_file(entries() / "..\\secrets.toml", slurp(kGoldenPath));
  write_file(entries() / "a:b.toml", slurp(kGoldenPath));
  write_file(root() / "outside.toml", slurp(kGoldenPath));
  write_file(entries() / "plain", slurp(kGoldenPath));
  // The length of 7 keeps the zero byte in the key. Handed to the system, that name would end at
  // the zero byte and could open "plain". An absolute key such as /etc/passwd would replace the
  // folder it is joined to, and "../outside" would leave it.
  for (std::string key : {std::string("..\\secrets"), std::string("a:b"), std::string("../outside"),
                          std::string("/etc/passwd"), std::string("plain\0x", 7)}) {
    SCOPED_TRACE(key);
    auto got = read_entry(root(), key);
    ASSERT_FALSE(got);
    // A refused key is answered as if the entry did not exist, with the key repeated as it was
    // given.
    EXPECT_EQ(got.error().message(), "entry not found: " + key);
  }
}

// The kinds stay apart so that a caller can react to them: no such file is EntryNotFound, a
// directory or bytes that are not UTF-8 are Io, and readable text without the required fields is
// TomlParse.
TEST_F(EntryStoreTest, ReadFailuresByKind) {
  write_file(entries() / "bad-utf8.toml", "key = \"\xff\"\n");
  fs::create_directory(entries() / "dir.toml");
  write_file(entries() / "broken.toml", "schema_version = 1\n");
  struct Row {
    std::string key;
    CiteError::Kind kind;
  };
  for (const auto& row : {Row{"missing", CiteError::Kind::EntryNotFound}, Row{"bad-utf8", CiteError::Kind::Io},
                          Row{"dir", CiteError::Kind::Io}, Row{"broken", CiteError::Kind::TomlParse}}) {
    SCOPED_TRACE(row.key);
    auto got = read_entry(root(), row.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), row.kind) << got.error().message();
  }
  auto broken = read_entry(root(), "broken");
  // The error carries the full path built from the root and the key, not just the key that was
  // asked for.
  EXPECT_EQ(broken.error().get<CiteError::TomlParse>()->path, entries() / "broken.toml");
}

// Reading goes by the file name and does not compare it with the key inside, whereas writing takes
// the name from that key. Reading old-name and writing the entry back therefore makes a second
// file and leaves the first in place, so renaming an entry needs its own removal step.
TEST_F(EntryStoreTest, FileIsNamedAfterTheKeyInside) {
  std::string text = slurp(kGoldenPath);
  write_file(entries() / "old-name.toml", text);
  auto e = read_entry(root(), "old-name");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key, "smith-2020-gra");
  ASSERT_TRUE(write_entry(root(), *e));
  EXPECT_EQ(names(), (std::vector<std::string>{"old-name.toml", "smith-2020-gra.toml"}));
}

TEST_F(EntryStoreTest, WritingRefusesKeysThatAreNotOneFileName) {
  // Backslash and colon are refused although they are legal in POSIX file names, in line with what
  // reading refuses. Here the error is InvalidCitekey, while read_entry says that the entry was
  // not found.
  const std::vector<std::string> refused = {"../escape", "..", ".", "a/b", "a\\b", "c:x", std::string("nul\0cut", 7)};
  for (const auto& key : refused) {
    SCOPED_TRACE(key);
    Entry e = golden_entry();
    e.key = key;
    auto got = write_entry(root(), e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CiteError::Kind::InvalidCitekey);
  }
  // Nothing may have been created by the refused writes, neither inside the folder nor one level
  // up, where "../escape" would have landed.
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(fs::exists(root() / "escape.toml"));
}

// Keys that are plain file names on this platform, however odd elsewhere:
// written under their own name, listed, and read back whole.
TEST_F(EntryStoreTest, OrdinaryFileNameKeysAreWrittenListedAndReadBack) {
  const std::vector<std::string> keys = {"", "CON", "aux", "x\ny", "tab\tkey", "\x7f"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    Entry e = golden_entry();
    e.key = key;
    auto got = write_entry(root(), e);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(fs::exists(entries() / (key + ".toml")));
    auto back = read_entry(root(), key);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
  }
  // The listed keys come back in byte order, which puts the upper-case "CON" before "aux" and
  // "\x7f" last. The line break and the tab have to survive in the names, since the list is
  // compared with the very keys that were written.
  auto listed = list_entry_keys(root());
  ASSERT_TRUE(listed);
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*listed, sorted);
}

TEST_F(EntryStoreTest, FailedWritesLeaveNoTemporaryAndKeepTheOldFile) {
  Entry e = golden_entry();
  // This size has no TOML form, so the write fails while making the text. The file already there
  // must keep its content, even though "old" is not an entry itself.
  e.pdf.size_bytes = ~0ULL;
  write_file(entries() / "smith-2020-gra.toml", "old");
  auto got = write_entry(root(), e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::TomlSerialise);
  EXPECT_EQ(slurp(entries() / "smith-2020-gra.toml"), "old");

  // A non-empty directory in the way makes the rename fail.
  fs::remove(entries() / "smith-2020-gra.toml");
  fs::create_directories(entries() / "smith-2020-gra.toml" / "inner");
  got = write_entry(root(), golden_entry());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
  // The directory in the way is the only name left, so the failed write took its temporary with
  // it.
  EXPECT_EQ(names(), std::vector<std::string>{"smith-2020-gra.toml"});

  // write_entry does not bring back a missing entries folder but reports Io, unlike
  // write_embedding, which creates the folder it needs.
  fs::remove_all(entries());
  got = write_entry(root(), golden_entry());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
}

}  // namespace
}  // namespace velmora::cite
