#include "velmora_rag/library_sync.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "support/log_capture.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/query.hpp"

namespace ragtest {
namespace {

namespace cite = velmora::cite;
namespace fs = std::filesystem;

cite::Entry entry(const std::string& key, std::string title, std::vector<std::string> authors) {
  return library_entry(key, std::move(title), std::move(authors));
}

class LibrarySyncTest : public RagTest {
 protected:
  fs::path library() const { return base_ / "library"; }
  void put(const cite::Entry& e) {
    ASSERT_TRUE(cite::open_library(library()));
    auto w = cite::write_entry(library(), e);
    ASSERT_TRUE(w) << w.error().message();
  }
  void drop(const std::string& key) { fs::remove(library() / "entries" / (key + ".toml")); }
  // The number of units built.
  std::size_t sync(bool pdf_text = false, velmora::pdf::PdfWorkerClient* pdf = nullptr) {
    return sync_result(pdf_text, pdf).units;
  }
  rag::LibrarySyncResult sync_result(bool pdf_text = false, velmora::pdf::PdfWorkerClient* pdf = nullptr) {
    auto n = rag::sync_library_units(index(), embedder_, library(),
                                     {.extract_pdf_text = pdf_text, .pdf = pdf, .log_target = "library_sync_test"});
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return n ? *n : rag::LibrarySyncResult{};
  }
  void expect_counts(std::size_t n) {
    EXPECT_EQ(registry_rows("corpus = 'library'"), n);
    EXPECT_EQ(lexical_docs({"Clibrary"}), n);
    EXPECT_EQ(dense_len(), n);
  }

  TableEmbedder embedder_;
};

TEST_F(LibrarySyncTest, EntriesBecomeUnitsAndTheIndexIsPersisted) {
  put(entry("smith2020", "Deep Results", {"Smith, A", "Jones, B"}));
  put(entry("doe2019", "Other Work", {"Doe, J"}));
  EXPECT_EQ(sync(), 2u);
  EXPECT_EQ(embedder_.calls, 1);
  expect_counts(2);
  EXPECT_EQ(raw_column(registry_file(),
                       "SELECT native_id || '|' || kind || '|' || ord || '|' || ifnull(project, "
                       "'NULL') || '|' || excerpt FROM units ORDER BY native_id"),
            (std::vector<std::string>{"doe2019|entry|0|NULL|Other Work Doe, J",
                                      "smith2020|entry|0|NULL|Deep Results Smith, A and Jones, B"}));
  EXPECT_TRUE(fs::exists(rag_dir() / "unified.tvim"));
  EXPECT_NE(velmora::common::read_file(rag_dir() / "manifest.toml")->find("library = 2"), std::string::npos);
}

TEST_F(LibrarySyncTest, AnUnchangedLibraryEmbedsNothingAndIsStillPersisted) {
  put(entry("a", "Title A", {}));
  put(entry("b", "Title B", {}));
  sync();
  raw_exec(registry_file(), "UPDATE units SET updated_at = 0");
  fs::remove(rag_dir() / "manifest.toml");
  const int calls = embedder_.calls;
  EXPECT_EQ(sync(), 2u);
  EXPECT_EQ(embedder_.calls, calls);
  EXPECT_EQ(registry_rows("updated_at = 0"), 2u);  // no row rewritten
  EXPECT_TRUE(fs::exists(rag_dir() / "manifest.toml"));
  expect_counts(2);
}

TEST_F(LibrarySyncTest, ChangedEntriesAreReplacedAndDeletedOnesRemoved) {
  put(entry("a", "Title A", {}));
  put(entry("b", "Title B", {}));
  put(entry("c", "Title C", {}));
  sync();
  put(entry("b", "Title B revised", {}));
  drop("c");
  embedder_.calls = 0;
  EXPECT_EQ(sync(), 2u);
  EXPECT_EQ(embedder_.calls, 1);
  expect_counts(2);
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id || '|' || excerpt FROM units ORDER BY native_id"),
            (std::vector<std::string>{"a|Title A", "b|Title B revised"}));
  EXPECT_EQ(lexical_docs({"revised"}), 1u);
  EXPECT_EQ(lexical_docs({"c"}), 0u);
}

// Stores lost between two starts: one sync brings every unit back into all
// three, with its vector, and an intact index embeds nothing. The vector
// file and its record can go: the registry's vector rows hold the vectors,
// unless they are gone too (an earlier version's registry has none).
TEST_F(LibrarySyncTest, OneSyncRebuildsWhateverStoreWasDeleted) {
  struct Row {
    const char* name;
    std::vector<const char*> deleted;
    std::size_t embedded;  // texts embedded by the healing sync
    bool without_vector_rows = false;
  };
  const Row rows[] = {
      {"intact", {}, 0},
      {"vectors", {"unified.tvim"}, 0},
      {"full text", {"lexical.xapian"}, 2},
      {"vectors and full text", {"unified.tvim", "lexical.xapian"}, 2},
      {"registry", {"registry.sqlite"}, 2},
      {"everything", {"registry.sqlite", "unified.tvim", "lexical.xapian"}, 2},
      {"vector record", {"unified.content"}, 0},
      {"vectors, without vector rows", {"unified.tvim"}, 2, true},
      // Without the record of what each vector was embedded from, none is
      // known to be its row's.
      {"vector record, without vector rows", {"unified.content"}, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    index_.reset();
    fs::remove_all(base_);
    put(entry("a", "Title A", {"Smith, A"}));
    put(entry("b", "Title B", {}));
    sync();
    index_.reset();
    for (const char* f : row.deleted) fs::remove_all(rag_dir() / f);
    if (row.without_vector_rows) raw_exec(registry_file(), "DELETE FROM unit_vectors");

    std::size_t texts = 0;
    embedder_.on_texts = [&](std::size_t n) { texts += n; };
    EXPECT_EQ(sync(), 2u);
    EXPECT_EQ(texts, row.embedded);
    expect_counts(2);
    for (const auto& id : raw_column(registry_file(), "SELECT id FROM units"))
      EXPECT_TRUE(has_vector(rag::loaded_unit_id(std::stoll(id)))) << id;

    // The healed vectors were persisted, and the next sync finds nothing to do.
    open();
    texts = 0;
    EXPECT_EQ(sync(), 2u);
    EXPECT_EQ(texts, 0u);
    expect_counts(2);
    embedder_.on_texts = nullptr;
  }
}

// The vector file of an earlier save (the daemon ended between a sync's
// rows and its save): the newer vectors come from the registry's vector
// rows; without those rows (an earlier version's registry) vectors of old
// texts are written again, vectors whose rows are gone removed, and nothing
// else is embedded.
TEST_F(LibrarySyncTest, VectorsThatAreNotTheirRowsAreWrittenAgainOrRemoved) {
  struct Row {
    const char* name;
    std::vector<const char*> restored;
    std::size_t embedded;
    bool without_vector_rows = false;
  };
  const Row rows[] = {
      {"vectors and their record", {"unified.tvim", "unified.content"}, 0},
      {"vectors alone", {"unified.tvim"}, 0},
      {"vectors and their record, without vector rows", {"unified.tvim", "unified.content"}, 3, true},
      // The newer record does not describe the older vectors: none is trusted.
      {"vectors alone, without vector rows", {"unified.tvim"}, 4, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    index_.reset();
    fs::remove_all(base_);
    for (int i = 0; i < 6; ++i) put(entry("e" + std::to_string(i), "Old title " + std::to_string(i), {}));
    sync();
    index_.reset();
    fs::create_directories(base_ / "saved");
    for (const char* f : row.restored) {
      std::error_code ec;
      fs::copy_file(rag_dir() / f, base_ / "saved" / f, ec);
    }
    for (int i = 0; i < 3; ++i) put(entry("e" + std::to_string(i), "New title " + std::to_string(i), {}));
    drop("e4");
    drop("e5");
    sync();
    index_.reset();
    for (const char* f : row.restored) {
      std::error_code ec;
      fs::copy_file(base_ / "saved" / f, rag_dir() / f, fs::copy_options::overwrite_existing, ec);
    }
    if (row.without_vector_rows) raw_exec(registry_file(), "DELETE FROM unit_vectors");

    std::size_t texts = 0;
    embedder_.on_texts = [&](std::size_t n) { texts += n; };
    EXPECT_EQ(sync(), 4u);
    EXPECT_EQ(texts, row.embedded);
    expect_counts(4);
    for (int i = 0; i < 3; ++i) {
      rag::RagQuery q;
      q.text = "New title " + std::to_string(i);
      q.k = 1;
      auto hits = rag::query_unified_index(index(), embedder_, q);
      ASSERT_TRUE(hits && hits->size() == 1);
      EXPECT_EQ(hits->front().native_id, "e" + std::to_string(i));
    }
    open();
    texts = 0;
    EXPECT_EQ(sync(), 4u);
    EXPECT_EQ(texts, 0u);
    expect_counts(4);
    embedder_.on_texts = nullptr;
  }
}

// A sync that fails after its first part of 2,048 units saves what it wrote:
// after a restart the vectors are those of the rows, and the next syncs
// write the rest.
TEST_F(LibrarySyncTest, ASyncThatFailsPartWaySavesWhatItWrote) {
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return "e" + std::string(4 - k.size(), '0') + k;
  };
  for (int i = 0; i < 2100; ++i) put(entry(key(i), "Title " + std::to_string(i), {}));
  sync();
  for (int i = 0; i < 2050; ++i) put(entry(key(i), "Retitled " + std::to_string(i), {}));
  for (int i = 2050; i < 2100; ++i) drop(key(i));
  // Eight calls of 256 embed the first part; the ninth fails.
  embedder_.fail = ml::MlError::timeout(std::chrono::seconds(60));
  embedder_.fail_at_call = embedder_.calls + 9;
  auto failed = rag::sync_library_units(index(), embedder_, library());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "worker timed out after 60s");
  embedder_.fail.reset();

  auto finds = [&](int i, const std::string& title) {
    rag::RagQuery q;
    q.text = title + " " + std::to_string(i);
    q.k = 1;
    auto hits = rag::query_unified_index(index(), embedder_, q);
    return hits && hits->size() == 1 && hits->front().native_id == key(i);
  };
  open();
  expect_counts(2050);
  // Parts go in the order of the stored ids: which 2,048 units the first
  // part held follows from their ids, and each is found by its row's text.
  EXPECT_EQ(registry_rows("excerpt LIKE 'Retitled %'"), 2048u);
  for (int i = 0; i < 2050; i += 41) {
    const bool retitled = registry_rows("native_id = '" + key(i) + "' AND excerpt LIKE 'Retitled %'") == 1;
    EXPECT_TRUE(finds(i, retitled ? "Retitled" : "Title")) << i;
  }

  std::size_t texts = 0;
  embedder_.on_texts = [&](std::size_t n) { texts += n; };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    open();
    texts = 0;
    EXPECT_EQ(sync(), 2050u);
    EXPECT_EQ(texts, round == 0 ? 2u : 0u);
    expect_counts(2050);
    for (int i : {0, 1000, 2047, 2048, 2049}) EXPECT_TRUE(finds(i, "Retitled")) << i;
  }
}

TEST_F(LibrarySyncTest, AnUnreadableEntryKeepsItsUnitsWithAWarning) {
  put(entry("a", "Title A", {}));
  put(entry("b", "Title B", {}));
  put(entry("c", "Title C", {}));
  sync();
  std::ofstream(library() / "entries" / "b.toml", std::ios::trunc) << "this is = not [an entry";
  drop("c");
  put(entry("a", "Title A revised", {}));
  velmora::test_support::ScopedLogCapture logs;
  EXPECT_EQ(sync_result(), (rag::LibrarySyncResult{.entries = 2, .units = 1}));
  // b is neither stale nor rewritten; c, whose file is gone, is.
  expect_counts(2);
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id || '|' || excerpt FROM units ORDER BY native_id"),
            (std::vector<std::string>{"a|Title A revised", "b|Title B"}));
  EXPECT_EQ(lexical_docs({"b"}), 1u);
  const auto warned = logs->matching(velmora::log::Level::Warn, "library unit build failed; skipping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "library_sync_test");
  EXPECT_EQ(warned[0].field("key"), "b");
  EXPECT_EQ(logs->at_least(velmora::log::Level::Warn).size(), 1u);

  // Once it reads again it is compared as usual.
  put(entry("b", "Title B", {}));
  embedder_.calls = 0;
  EXPECT_EQ(sync(), 2u);
  EXPECT_EQ(embedder_.calls, 0);
  expect_counts(2);
}

TEST_F(LibrarySyncTest, OnlyUnreadableEntriesTouchNothing) {
  put(entry("a", "Title A", {}));
  sync();
  fs::remove(rag_dir() / "manifest.toml");
  std::ofstream(library() / "entries" / "a.toml", std::ios::trunc) << "[[[";
  EXPECT_EQ(sync_result(), (rag::LibrarySyncResult{.entries = 1, .units = 0}));
  expect_counts(1);
  EXPECT_FALSE(fs::exists(rag_dir() / "manifest.toml"));
}

TEST_F(LibrarySyncTest, NoDraftsAtAllDeleteNothing) {
  put(entry("a", "Title A", {}));
  sync();
  fs::remove(rag_dir() / "manifest.toml");
  drop("a");
  EXPECT_EQ(sync(), 0u);
  expect_counts(1);
  EXPECT_FALSE(fs::exists(rag_dir() / "manifest.toml"));
}

TEST_F(LibrarySyncTest, NoLibraryIsZeroUnits) {
  std::ofstream(base_ / "library") << "a file, not a directory";
  EXPECT_EQ(sync(), 0u);
  expect_counts(0);
}

TEST_F(LibrarySyncTest, PdfTextBecomesWordWindows) {
  // A worker that answers each line of the named file as one text line, and
  // an error for files it cannot read.
  const auto worker = base_ / "fake-pdf-worker";
  std::ofstream(worker)
      << "#!/usr/bin/env python3\n"
         "import json, sys\n"
         "for line in sys.stdin:\n"
         "    req = json.loads(line)\n"
         "    try:\n"
         "        texts = open(req['params']['path']).read().splitlines()\n"
         "        body = {'id': req['id'], 'result': {'lines': [[1, 0, 0, 1, 1, t] for t in texts]}}\n"
         "    except OSError as e:\n"
         "        body = {'id': req['id'], 'error': {'code': 2, 'message': 'unreadable'}}\n"
         "    sys.stdout.write(json.dumps(body) + '\\n')\n"
         "    sys.stdout.flush()\n";
  fs::permissions(worker, fs::perms::owner_all);
  velmora::pdf::PdfWorkerClient client(worker);

  std::string words;
  for (int i = 0; i < 481; ++i) words += "w" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  std::ofstream(base_ / "paper.txt") << words;
  auto with_pdf = entry("p", "Paper", {"Author, A"});
  with_pdf.pdf.present = true;
  with_pdf.pdf.path = base_ / "paper.txt";
  put(with_pdf);
  put(entry("plain", "No PDF", {}));

  EXPECT_EQ(sync(true, &client), 3u);
  EXPECT_EQ(
      raw_column(registry_file(), "SELECT native_id || '|' || kind || '|' || ord FROM units ORDER BY native_id, ord"),
      (std::vector<std::string>{"p|pdf_chunk|0", "p|pdf_chunk|1", "plain|entry|0"}));
  EXPECT_EQ(lexical_docs({"w480", "Kpdf_chunk"}), 1u);
  EXPECT_EQ(lexical_docs({"w416"}), 2u);  // the overlap

  // A failed extraction keeps the entry's windows rather than dropping them.
  fs::remove(base_ / "paper.txt");
  EXPECT_EQ(sync(true, &client), 1u);
  expect_counts(3);
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id || '|' || ord FROM units ORDER BY native_id, ord"),
            (std::vector<std::string>{"p|0", "p|1", "plain|0"}));
}

}  // namespace
}  // namespace ragtest
