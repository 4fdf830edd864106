/*
 * Checks how the unified index opens, refuses bad stores and writes to its registry and full text,
 * by comparing what its functions return with what is on disk. Checks on the files go through
 * connections and readers of their own, so they see committed data and not what the index still
 * holds in memory. Tests that expect a refusal call open_unified_index themselves, because the
 * fixture's open() throws when opening fails. The others use open() or index(), which share one
 * index per test in a fresh directory.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace ragtest {
namespace {

using rag::Corpus;

// A whole registry row with fixed fields, so two units made here differ at most in id and excerpt.
// The project is left unset, which the upsert test reads back as SQL NULL.
rag::Unit sample_unit(std::uint64_t id, std::string excerpt = "excerpt") {
  rag::Unit u;
  u.id = id;
  u.corpus = Corpus::Library;
  u.kind = "entry";
  u.native_id = "smith2020";
  u.ord = 0;
  u.content_sha = std::string(64, 'a');
  u.model = "m";
  u.model_dim = 384;
  u.model_ver = 1;
  u.excerpt = std::move(excerpt);
  return u;
}

TEST_F(RagTest, OpenCreatesStoresAndAnEmptyDenseBackend) {
  auto& idx = open();
  EXPECT_EQ(idx.root(), rag_dir());
  EXPECT_EQ(idx.dim(), 384u);
  EXPECT_EQ(idx.bit_width(), 4u);
  EXPECT_TRUE(std::filesystem::exists(registry_file()));
  EXPECT_TRUE(std::filesystem::exists(lexical_dir() / "iamglass"));
  // Opening alone writes no vector file; the backend checked below, 384 long and empty, exists
  // only in memory.
  EXPECT_FALSE(std::filesystem::exists(rag_dir() / "unified.tvim"));
  EXPECT_EQ(state().read_dense([](const rag::internal::DenseStores& d) { return d.backend->dim(); }), 384u);
  EXPECT_EQ(rag::vector_count(idx), 0u);
  EXPECT_EQ(registry_rows(), 0u);
  // Both name lists are exact, so a change of schema has to be made here too. SQLite itself adds
  // the autoindex, for a uniqueness constraint, and sqlite_sequence, for an AUTOINCREMENT column.
  EXPECT_EQ(raw_column(registry_file(), "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name"),
            (std::vector<std::string>{"sqlite_autoindex_unit_vectors_1", "units_corpus", "units_kind", "units_native",
                                      "units_project"}));
  EXPECT_EQ(raw_column(registry_file(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"sqlite_sequence", "unit_vectors", "units"}));
  // Reopening finds its own stores acceptable.
  open();
}

TEST_F(RagTest, OpenRefusesAVectorFileThatDoesNotLoad) {
  std::filesystem::create_directories(rag_dir());
  ASSERT_TRUE(velmora::common::write_file_atomic(rag_dir() / "unified.tvim", "not a vector file"));
  auto r = rag::open_unified_index(base_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("TVIM"), std::string::npos) << r.error().message();
}

// A well-formed file of vectors that are not 384 long could be neither
// searched nor added to; it is refused like a damaged one.
TEST_F(RagTest, OpenRefusesAVectorFileOfAnotherDimension) {
  for (std::size_t dim : {8u, 48u, 768u}) {
    SCOPED_TRACE(dim);
    std::filesystem::remove_all(rag_dir());
    std::filesystem::create_directories(rag_dir());
    velmora::retrieval::TurboBackend other(dim, 4);
    // One vector saved by the real backend makes the file sound in all but its dimension, so the
    // refusal can only come from that check.
    ASSERT_TRUE(other.add(std::vector<std::uint64_t>{1}, std::vector<float>(dim, 0.5f)));
    ASSERT_TRUE(other.save(rag_dir() / "unified.tvim"));
    auto r = rag::open_unified_index(base_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (rag_dir() / "unified.tvim").string() + ": invalid .tvim dim " +
                                       std::to_string(dim) + ": this index holds 384");
  }
}

// A full-text directory holding documents of another layout (no layout
// named, or another one) is refused; an empty one of no layout is taken.
TEST_F(RagTest, OpenRefusesAFullTextIndexOfAnotherLayout) {
  struct Row {
    const char* name;
    const char* layout;  // null: none set
    bool document;
    bool refused;
  };
  // A layout name that differs is refused even without documents, and documents without a name are
  // refused too. Only the directory with neither is taken.
  const Row rows[] = {
      {"documents, no layout", nullptr, true, true},
      {"another layout", "units-0", false, true},
      {"empty, no layout", nullptr, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    index_.reset();
    std::filesystem::remove_all(rag_dir());
    {
      // The block destroys the writer, and so gives up Xapian's writer lock, before the index
      // opens the same directory.
      std::filesystem::create_directories(rag_dir());
      Xapian::WritableDatabase w(lexical_dir().string(), Xapian::DB_CREATE);
      if (row.layout != nullptr) w.set_metadata("velmora.layout", row.layout);
      if (row.document) {
        Xapian::Document d;
        d.add_term("alpha");
        w.add_document(d);
      }
      w.commit();
    }
    auto r = rag::open_unified_index(base_);
    if (!row.refused) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), lexical_dir().string() + ": " + rag::kLexicalSchemaMismatch);
  }
}

TEST_F(RagTest, UpsertStoresTheIdBitsAndReplacesWholeRows) {
  // The id is above the signed 64-bit range, and SQLite integers are signed. The same bits read as
  // signed are 16779718149417765714 - 2^64 = -1667025924291785902.
  const std::uint64_t id = 16779718149417765714ull;
  ASSERT_TRUE(rag::upsert_unit(index(), sample_unit(id, "first")));
  EXPECT_EQ(raw_column(registry_file(), "SELECT id FROM units"), std::vector<std::string>{"-1667025924291785902"});
  EXPECT_EQ(raw_column(registry_file(), "SELECT project FROM units"), std::vector<std::string>{"NULL"});
  // updated_at is SQLite's, set on every insert or replace.
  raw_exec(registry_file(), "UPDATE units SET updated_at = 0");
  ASSERT_TRUE(rag::upsert_unit(index(), sample_unit(id, "second")));
  EXPECT_EQ(registry_rows(), 1u);
  EXPECT_EQ(raw_column(registry_file(), "SELECT excerpt FROM units"), std::vector<std::string>{"second"});
  // The column was set to zero by hand, so a positive value proves that the second upsert wrote
  // it, even within the same second as the first.
  EXPECT_EQ(registry_rows("updated_at > 0"), 1u);

  auto rows = rag::registry_rows_of_corpus(index(), Corpus::Library);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Reading through the index turns the negative stored number back into the unsigned id.
  EXPECT_EQ((*rows)[0].id, id);
  EXPECT_EQ((*rows)[0].native_id, "smith2020");
  EXPECT_TRUE(rag::registry_rows_of_corpus(index(), Corpus::Workspace)->empty());
}

TEST_F(RagTest, DeleteRowsIgnoresMissingIds) {
  ASSERT_TRUE(rag::upsert_unit(index(), sample_unit(1)));
  ASSERT_TRUE(rag::upsert_unit(index(), sample_unit(2)));
  // An empty list of ids is a success that deletes nothing.
  ASSERT_TRUE(rag::delete_unit_row(index(), {}));
  // The stored id stands between two missing ones, so a missing id must neither fail the call nor
  // end it early.
  const std::uint64_t ids[] = {99, 1, 98};
  ASSERT_TRUE(rag::delete_unit_row(index(), ids));
  EXPECT_EQ(raw_column(registry_file(), "SELECT id FROM units"), std::vector<std::string>{"2"});
}

TEST_F(RagTest, LexicalWritesAreQueuedUntilCommitAndKeepOneDocumentPerId) {
  const auto a = rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", "k", 0, "alpha words");
  const auto b = rag::new_unit_draft(Corpus::Workspace, "01J0000000000000000000000A", "velmora.claim.assertion",
                                     "01J0000000000000000000000B", 0, "beta words");
  const std::uint64_t big = 0xe8dd88c10f388b52ull;
  ASSERT_TRUE(rag::lexical_upsert_unit(index(), big, a));
  // The same id queued twice before one commit must still leave a single document.
  ASSERT_TRUE(rag::lexical_upsert_unit(index(), big, a));
  ASSERT_TRUE(rag::lexical_upsert_unit(index(), 7, b));
  EXPECT_EQ(lexical_docs(), 0u);  // not committed yet
  ASSERT_TRUE(rag::commit_lexical(index()));
  EXPECT_EQ(lexical_docs(), 2u);
  EXPECT_EQ(lexical_docs({"Qe8dd88c10f388b52"}), 1u);
  // The length is given because the value holds NULs, at which a plain literal would end: 7 + 1 +
  // 0 + 1 + 5 = 14 bytes. The longer value below is 9 + 1 + 26 + 1 + 23 = 60, and its literal is
  // split after the first NUL so that the digits of the project are not read as part of the octal
  // escape.
  EXPECT_EQ(document_fields(lexical_dir(), big), std::string("library\0\0entry", 14));
  EXPECT_EQ(lexical_docs({"P"}), 1u);  // the absent project is the empty one
  EXPECT_EQ(document_fields(lexical_dir(), 7), std::string("workspace\0"
                                                           "01J0000000000000000000000A\0velmora.claim.assertion",
                                                           60));

  ASSERT_TRUE(rag::lexical_delete_unit(index(), 7));
  ASSERT_TRUE(rag::lexical_delete_unit(index(), 12345));  // never stored
  // Deletes are queued like upserts, so a separate reader still counts both documents until the
  // commit.
  EXPECT_EQ(lexical_docs(), 2u);
  ASSERT_TRUE(rag::commit_lexical(index()));
  EXPECT_EQ(lexical_docs(), 1u);
  // A commit with nothing queued is fine; the documents survive a reopen.
  ASSERT_TRUE(rag::commit_lexical(index()));
  open();
  EXPECT_EQ(lexical_docs({"alpha"}), 1u);
}

}  // namespace
}  // namespace ragtest
