/*
 * Runs import_zotero_item against a real library directory: each test gets a new temporary
 * library, imports hand-built items and reads the result back with read_entry or entry_exists.
 * Tests that need a valid item start from quill() and change its fields, so the expected citekeys
 * follow from one author, year and title. Time comes from a fixed clock, which lets stored
 * timestamps be compared exactly.
 */
#include "velmora_cite/zotero_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"

namespace velmora::cite {
namespace {

namespace fs = std::filesystem;

struct FixedClock : common::Clock {
  common::SysNanos t{std::chrono::seconds{1700000000}};
  common::SysNanos now() const override { return t; }
};

class ZoteroImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_library(root_).has_value());
  }

  static ZoteroItem quill() {
    ZoteroItem item;
    item.key = "ABCD2345";
    item.item_type = "journalArticle";
    item.title = "Graph Methods for Soil Moisture";
    item.creators = {{"author", "Ana", "Quill"}};
    item.date = "2021-03-09";
    item.version = 57;
    return item;
  }
  // The outcome, or a failure naming the error.
  ImportOutcome import(const ZoteroItem& item) {
    auto r = import_zotero_item(root_, item, clock_);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      // Only a filler return value: ADD_FAILURE has already failed the test, even where Skipped is
      // the expected outcome.
      return ImportOutcome::Skipped;
    }
    return *r;
  }

  // Must stay above root_, which is built from it; members are initialised in declaration order.
  test_support::TempDir tmp_{"zimport"};
  fs::path root_ = tmp_ / "library";
  FixedClock clock_;
};

TEST_F(ZoteroImportTest, NewItemBecomesALinkedPendingEntry) {
  ASSERT_EQ(import(quill()), ImportOutcome::Imported);
  // The key joins family name, year and three letters of each of three title words: Graph, Methods
  // and Soil give gra-met-soi, with "for" passed over.
  auto e = read_entry(root_, "quill-2021-gra-met-soi");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->metadata.authors, std::vector<std::string>{"Quill, Ana"});
  EXPECT_EQ(e->metadata.year, 2021u);
  EXPECT_EQ(e->audit_status, AuditStatus::PendingDoi);
  EXPECT_EQ(e->provenance.discovered_by, DiscoveredBy::Zotero);
  EXPECT_EQ(e->provenance.source_of_truth, SourceOfTruth::Zotero);
  EXPECT_EQ(e->provenance.discovered_at, clock_.t);
  EXPECT_EQ(e->created_at, clock_.t);
  EXPECT_TRUE(e->zotero.sync_enabled);
  EXPECT_EQ(e->zotero.item_key, "ABCD2345");
  // The item's own version is stored although nothing was pushed, hence the empty last_pushed_at;
  // a later push sends it as its precondition.
  EXPECT_EQ(e->zotero.last_pushed_version, 57u);
  EXPECT_FALSE(e->zotero.last_pushed_at.has_value());
  EXPECT_FALSE(e->pdf.present);
  EXPECT_TRUE(e->audits.empty());
}

TEST_F(ZoteroImportTest, WithoutIdentifiersASecondImportTakesTheNextKey) {
  ASSERT_EQ(import(quill()), ImportOutcome::Imported);
  // Same Zotero key as before, yet not skipped: with no DOI or ISBN to match on, it becomes a new
  // entry.
  ASSERT_EQ(import(quill()), ImportOutcome::Imported);
  EXPECT_TRUE(entry_exists(root_, "quill-2021-gra-met-soi-a"));
}

TEST_F(ZoteroImportTest, SameDoiOrIsbnIsSkippedAndLeavesTheEntry) {
  auto with_doi = quill();
  with_doi.doi = "10.1000/ABC";
  ASSERT_EQ(import(with_doi), ImportOutcome::Imported);
  auto before = read_entry(root_, "quill-2021-gra-met-soi");
  ASSERT_TRUE(before.has_value());

  auto again = quill();
  again.key = "ZZZZ9999";
  again.doi = "10.1000/abc";  // letter case does not matter
  EXPECT_EQ(import(again), ImportOutcome::Skipped);
  auto after = read_entry(root_, "quill-2021-gra-met-soi");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before);
  EXPECT_FALSE(entry_exists(root_, "quill-2021-gra-met-soi-a"));

  auto book = quill();
  book.item_type = "book";
  book.title = "Soil";
  book.isbn = "978-0-306-40615-7";
  ASSERT_EQ(import(book), ImportOutcome::Imported);
  // The same ISBN without hyphens; the item has no DOI, so the match rests on the ISBN alone.
  book.isbn = "9780306406157";
  EXPECT_EQ(import(book), ImportOutcome::Skipped);
}

TEST_F(ZoteroImportTest, ItemWithNothingToMakeAKeyIsRefused) {
  ZoteroItem empty;
  empty.key = "ABCD2345";
  auto r = import_zotero_item(root_, empty, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CiteError::Kind::InvalidCitekey);
}

}  // namespace
}  // namespace velmora::cite
