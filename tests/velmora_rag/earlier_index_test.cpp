// A root of the earlier version, whose full text was the SQLite FTS5 file
// lexical.fts5, moves over to the full-text directory by itself.
#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora_rag/index_files.hpp"
#include "velmora_rag/query.hpp"

namespace ragtest {
namespace {

namespace fs = std::filesystem;
using rag::Corpus;

class EarlierIndexTest : public RagTest {
 protected:
  fs::path earlier() const { return rag_dir() / "lexical.fts5"; }

  // The earlier file as that version left it: its table, the registry's
  // change log, and one document per draft (a registry row for those in
  // `rows`).
  void make_earlier(const std::vector<rag::UnitDraft>& docs, const std::vector<rag::UnitDraft>& rows) {
    (void)index();
    index_.reset();
    raw_exec(earlier(),
             "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE units_fts USING fts5(id UNINDEXED, corpus UNINDEXED, "
             "project UNINDEXED, kind UNINDEXED, text, tokenize='unicode61 remove_diacritics 0')");
    for (const auto& d : docs)
      raw_exec(earlier(), "INSERT INTO units_fts(rowid, id, corpus, project, kind, text) VALUES (" +
                              std::to_string(rag::stored_unit_id(rag::unit_id(d))) + ", '" +
                              std::to_string(rag::unit_id(d)) + "', '" + std::string(rag::corpus_name(d.corpus)) +
                              "', '" + d.project.value_or("") + "', '" + d.kind + "', '" + d.text + "')");
    raw_exec(registry_file(), "CREATE TABLE units_changes (seq INTEGER PRIMARY KEY, id INTEGER NOT NULL); "
                              "CREATE TRIGGER units_changes_delete AFTER DELETE ON units BEGIN "
                              "INSERT INTO units_changes(id) VALUES (old.id); END");
    for (const auto& d : rows)
      ASSERT_TRUE(rag::upsert_unit(index(), rag::Unit{rag::unit_id(d), d.corpus, d.project, d.kind, d.native_id, d.ord,
                                                      d.content_sha, "m", 384, 1, rag::unit_excerpt(d.text)}));
  }
  std::size_t registry_objects(const std::string& name) {
    return std::stoul(raw_column(registry_file(), "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + name + "'").at(0));
  }
};

TEST_F(EarlierIndexTest, DocumentsWithTheirRowsMoveOverAndTheFileGoes) {
  const auto lib = rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", "smith2020", 0, "Deep Results Smith");
  const auto ws = rag::new_unit_draft(Corpus::Workspace, "01J00000000000000000000WS1", "velmora.claim.assertion",
                                      "01J0000000000000000000000A", 0, "granite holds");
  const auto rowless = rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", "gone2019", 0, "granite gone");
  auto stale = rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", "old2018", 0, "granite old text");
  make_earlier({lib, ws, rowless, stale}, {lib, ws});
  // The row of `stale` says another text: its document is not that unit's.
  stale.text = "granite new text";
  stale.content_sha = velmora::common::blake3_hex(stale.text);
  ASSERT_TRUE(rag::upsert_unit(index(), rag::Unit{rag::unit_id(stale), stale.corpus, stale.project, stale.kind,
                                                  stale.native_id, 0, stale.content_sha, "m", 384, 1, stale.text}));

  const auto moved = rag::move_over_earlier_full_text(index());
  EXPECT_TRUE(moved.found);
  EXPECT_EQ(moved.copied, 2u);
  EXPECT_TRUE(moved.removed);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(earlier().string() + suffix)) << suffix;
  EXPECT_EQ(lexical_docs(), 2u);
  EXPECT_EQ(lexical_docs({"Clibrary", "deep"}), 1u);
  EXPECT_EQ(lexical_docs({"P01J00000000000000000000WS1", "granite"}), 1u);
  EXPECT_EQ(registry_objects("units_changes"), 0u);
  EXPECT_EQ(registry_objects("units_changes_delete"), 0u);

  // The documents are the units': a library sync finds them held, and a
  // second start finds nothing to move.
  const rag::RegistryKeyRow rows[] = {{lib.native_id, 0, rag::unit_id(lib), lib.content_sha}};
  EXPECT_FALSE(rag::units_held(index(), rows)->contains(rag::unit_id(lib))) << "no vector yet";
  EXPECT_EQ(document_fields(lexical_dir(), rag::unit_id(lib)), std::string("library\0\0entry", 14));
  const auto again = rag::move_over_earlier_full_text(index());
  EXPECT_FALSE(again.found);
  EXPECT_EQ(again.copied, 0u);
}

// Another process still using the earlier file: its documents move over,
// the file stays for a later start, which removes it without copying again.
TEST_F(EarlierIndexTest, AFileInUseIsLeftForALaterStart) {
  const auto lib = rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", "smith2020", 0, "Deep Results Smith");
  make_earlier({lib}, {lib});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(earlier().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT COUNT(*) FROM units_fts", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto first = rag::move_over_earlier_full_text(index());
  EXPECT_EQ(first.copied, 1u);
  EXPECT_TRUE(first.in_use);
  EXPECT_FALSE(first.removed);
  EXPECT_TRUE(fs::exists(earlier()));
  EXPECT_EQ(registry_objects("units_changes"), 1u) << "the earlier daemon still follows it";
  EXPECT_EQ(lexical_docs(), 1u);

  sqlite3_close(other);
  const auto later = rag::move_over_earlier_full_text(index());
  EXPECT_EQ(later.copied, 0u);
  EXPECT_TRUE(later.removed);
  EXPECT_FALSE(fs::exists(earlier()));
  EXPECT_EQ(registry_objects("units_changes"), 0u);
  EXPECT_EQ(lexical_docs(), 1u);
}

// A file that is no FTS5 index of ours is removed without its documents.
TEST_F(EarlierIndexTest, AFileThatDoesNotReadIsRemoved) {
  (void)index();
  raw_exec(earlier(), "CREATE TABLE other(x)");
  const auto moved = rag::move_over_earlier_full_text(index());
  EXPECT_TRUE(moved.found);
  EXPECT_EQ(moved.copied, 0u);
  EXPECT_TRUE(moved.removed);
  EXPECT_FALSE(fs::exists(earlier()));
}

}  // namespace
}  // namespace ragtest
