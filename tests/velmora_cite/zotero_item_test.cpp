/*
 * Checks the conversions between Zotero's JSON and the library's records: envelope to RawItem, its
 * data to ZoteroItem, that to Metadata, and Metadata back to the JSON of an item. The envelope is
 * strict and refused as a whole when malformed, while the data inside is read leniently, so a bad
 * field costs only itself. A final test covers entry_text, which flattens an entry and a summary
 * into one string.
 */
#include <gtest/gtest.h>

#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/zotero_item.hpp"

namespace velmora::cite {
namespace {

using nlohmann::json;

// Supplies a valid envelope with fixed key and version, so a test varies only the data part.
ZoteroItem parse_data(json data) {
  RawItem raw;
  raw.key = "ABCD2345";
  raw.version = 7;
  raw.data = std::move(data);
  return parse_zotero_item(raw);
}

TEST(ZoteroItemTest, EnvelopeNeedsKeyAndUnsignedVersion) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
  } rows[] = {
      {"minimal", R"({"key":"K","version":3})", true},
      {"bibtex null", R"({"key":"K","version":3,"bibtex":null,"extra":1})", true},
      {"no key", R"({"version":3})", false},
      {"numeric key", R"({"key":5,"version":3})", false},
      {"negative version", R"({"key":"K","version":-1})", false},
      {"fractional version", R"({"key":"K","version":1.5})", false},
      {"bibtex number", R"({"key":"K","version":3,"bibtex":4})", false},
      {"not an object", R"(["K",3])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(raw_item_from_json(json::parse(row.text)).has_value(), row.ok);
  }
  auto raw = raw_item_from_json(json::parse(R"({"key":"K","version":3})"));
  ASSERT_TRUE(raw);
  // A missing data member is no envelope error; it arrives as null, and parse_zotero_item has to
  // cope with that.
  EXPECT_TRUE(raw->data.is_null());
}

TEST(ZoteroItemTest, DataOfWrongShapeGivesAnEmptyMiscItem) {
  for (const char* text : {"null", "\"x\"", "[1,2]"}) {
    SCOPED_TRACE(text);
    auto item = parse_data(json::parse(text));
    // Key and version come from the envelope, so they survive whatever shape the data has.
    EXPECT_EQ(item.key, "ABCD2345");
    EXPECT_EQ(item.version, 7u);
    EXPECT_TRUE(item.item_type.empty());
    EXPECT_TRUE(item.title.empty());
    EXPECT_TRUE(item.creators.empty());
    EXPECT_FALSE(item.doi || item.date || item.isbn || item.url || item.publication_title);
    auto m = zotero_item_to_metadata(item);
    EXPECT_EQ(m.type, EntryType::Misc);
    EXPECT_EQ(m.title, "");
  }
}

TEST(ZoteroItemTest, FieldsOfWrongTypeAreAbsentAndBadCreatorsDropped) {
  auto item = parse_data(json::parse(R"({
    "itemType": "journalArticle", "title": null, "DOI": 42, "ISBN": "", "url": "https://x",
    "creators": [
      {"firstName": "No", "lastName": "Type"},
      {"creatorType": "author", "firstName": "Ana", "lastName": "Quill"},
      "Someone",
      {"creatorType": "author", "firstName": 3},
      {"creatorType": "author", "name": "Survey Group"},
      {"creatorType": "editor", "firstName": "Ed", "lastName": "Itor"}
    ]})"));
  EXPECT_EQ(item.title, "");
  EXPECT_FALSE(item.doi);
  // An empty string still counts as present at this stage; it is dropped only on the way to
  // Metadata, as checked below.
  EXPECT_EQ(item.isbn, "");
  // Three of the six remain. The entry without a creatorType and the bare string are among those
  // dropped.
  ASSERT_EQ(item.creators.size(), 3u);
  auto m = zotero_item_to_metadata(item);
  // The editor is kept as a creator but is no author. The ", " comes from an author whose first
  // and last names are both empty: the separator is written regardless.
  EXPECT_EQ(m.authors, (std::vector<std::string>{"Quill, Ana", ", "}));
  EXPECT_FALSE(m.isbn);  // present but empty is dropped
  EXPECT_EQ(m.url, "https://x");
  EXPECT_EQ(m.type, EntryType::Article);
}

TEST(ZoteroItemTest, ItemTypesBothWays) {
  struct Row {
    const char* zotero;
    EntryType type;
  } rows[] = {
      {"journalArticle", EntryType::Article}, {"conferencePaper", EntryType::Inproceedings},
      {"book", EntryType::Book},              {"webpage", EntryType::Online},
      {"preprint", EntryType::Preprint},      {"thesis", EntryType::Thesis},
      {"report", EntryType::Techreport},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zotero);
    EXPECT_EQ(entry_type_from_zotero(row.zotero), row.type);
    EXPECT_EQ(zotero_item_type(row.type), row.zotero);
  }
  // Matching is case-sensitive, and types outside the table fall back to Misc instead of failing.
  for (const char* other : {"JournalArticle", "note", "attachment", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(entry_type_from_zotero(other), EntryType::Misc);
  }
  // Misc has no row above because many Zotero types lead to it; the way back settles on one.
  EXPECT_EQ(zotero_item_type(EntryType::Misc), "document");
}

TEST(ZoteroItemTest, YearFromTheFirstFourBytes) {
  // The four bytes are read as an unsigned number that may carry a plus sign: "2023-05-17" gives
  // 2023, "+999" gives 999 and "0000" gives a present 0. "23" is too short, and the last row fills
  // its four bytes with "20" and one two-byte UTF-8 letter, which is no digit.
  struct Row {
    const char* date;
    std::optional<std::uint32_t> year;
  } rows[] = {
      {"2023-05-17", 2023}, {"2023", 2023}, {"+999", 999},        {"0000", 0},
      {"May 2023", {}},     {"23", {}},     {"", {}},             {"-123", {}},
      {"20\xC3\xA9", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.date);
    ZoteroItem item;
    item.date = row.date;
    EXPECT_EQ(zotero_item_to_metadata(item).year, row.year);
  }
}

TEST(ZoteroItemTest, RecordToItemKeepsEightKeysAndSplitsAuthors) {
  Metadata m;
  m.type = EntryType::Book;
  m.title = "T";
  // With a comma, the text before the first one is the last name and the rest the first name, both
  // trimmed: "a, b, c" gives "a" and "b, c". Without one, the whole string becomes the last name
  // with its blanks kept.
  m.authors = {"Quill, Ana", " Quill , Ana ", "Survey Group", " Survey Group ", "a, b, c"};
  // Set to show that a field outside the eight keys is left out.
  m.volume = "3";
  auto item = metadata_to_zotero_item(m);
  // Comparing text works because nlohmann::json sorts object keys. Absent values are written as
  // empty strings, not omitted.
  EXPECT_EQ(item.dump(),
            R"({"DOI":"","ISBN":"","creators":[)"
            R"({"creatorType":"author","firstName":"Ana","lastName":"Quill"},)"
            R"({"creatorType":"author","firstName":"Ana","lastName":"Quill"},)"
            R"({"creatorType":"author","firstName":"","lastName":"Survey Group"},)"
            R"({"creatorType":"author","firstName":"","lastName":" Survey Group "},)"
            R"({"creatorType":"author","firstName":"b, c","lastName":"a"}],)"
            R"("date":"","itemType":"book","publicationTitle":"","title":"T","url":""})");
  m.year = 2021;
  m.doi = "10.1/x";
  m.journal = "J";
  item = metadata_to_zotero_item(m);
  EXPECT_EQ(item["date"], "2021");
  EXPECT_EQ(item["DOI"], "10.1/x");
  EXPECT_EQ(item["publicationTitle"], "J");
}

TEST(EntryTextTest, TrimsEachPartAndKeepsTheBlanks) {
  Entry e;
  e.metadata.title = "  T ";
  e.metadata.authors = {"A, B", "C, D"};
  // Title, authors and summary are joined by single blanks even when a part is empty: here the
  // empty summary leaves a trailing blank, below the missing authors leave two in a row.
  EXPECT_EQ(entry_text(e, ""), "T A, B and C, D ");
  e.metadata.authors.clear();
  // The ideographic and no-break spaces are trimmed too, so trimming is not limited to ASCII
  // blanks.
  EXPECT_EQ(entry_text(e, "\u3000summary\u00A0"), "T  summary");
}

}  // namespace
}  // namespace velmora::cite
