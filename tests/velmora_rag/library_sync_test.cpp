#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_rag/library_sync.hpp"

namespace ragtest {
namespace {

namespace cite = velmora::cite;
namespace fs = std::filesystem;

cite::Entry entry(const std::string& key, std::string title, std::vector<std::string> authors) {
  cite::Entry e;
  e.key = key;
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  return e;
}

TEST(LibraryEntryText, TitleThenAuthorsTrimmed) {
  struct Row {
    const char* name;
    cite::Entry e;
    const char* text;
  };
  const Row rows[] = {
      {"title and two authors", entry("k", "Deep Results", {"Smith, A", "Jones, B"}), "Deep Results Smith, A and Jones, B"},
      {"title only", entry("k", "  Alone  ", {}), "Alone"},
      {"authors only", entry("k", "", {"Smith, A"}), "Smith, A"},
      {"neither", entry("k", "", {}), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rag::library_entry_text(row.e), row.text);
  }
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
  std::size_t sync(bool pdf_text = false, velmora::pdf::PdfWorkerClient* pdf = nullptr) {
    auto n = rag::sync_library_units(index(), embedder_, library(), pdf_text, pdf);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return n ? *n : 0;
  }
  void expect_counts(std::size_t n) {
    EXPECT_EQ(registry_rows("corpus = 'library'"), n);
    EXPECT_EQ(lexical_docs("corpus = 'library'"), n);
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
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id || '|' || kind || '|' || ord || '|' || ifnull(project, "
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
  EXPECT_EQ(lexical_docs("units_fts MATCH 'revised'"), 1u);
  EXPECT_EQ(lexical_docs("units_fts MATCH 'C'"), 0u);
}

TEST_F(LibrarySyncTest, AnUnreadableEntryLosesItsUnits) {
  put(entry("a", "Title A", {}));
  put(entry("b", "Title B", {}));
  sync();
  std::ofstream(library() / "entries" / "b.toml", std::ios::trunc) << "this is = not [an entry";
  EXPECT_EQ(sync(), 1u);
  expect_counts(1);
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id FROM units"), std::vector<std::string>{"a"});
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
  std::ofstream(worker) << "#!/usr/bin/env python3\n"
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
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id || '|' || kind || '|' || ord FROM units ORDER BY native_id, ord"),
            (std::vector<std::string>{"p|pdf_chunk|0", "p|pdf_chunk|1", "plain|entry|0"}));
  EXPECT_EQ(lexical_docs("units_fts MATCH 'w480' AND kind = 'pdf_chunk'"), 1u);
  EXPECT_EQ(lexical_docs("units_fts MATCH 'w416'"), 2u);  // the overlap

  // A failed extraction drops the entry's units in the same sync.
  fs::remove(base_ / "paper.txt");
  EXPECT_EQ(sync(true, &client), 1u);
  expect_counts(1);
  EXPECT_EQ(raw_column(registry_file(), "SELECT native_id FROM units"), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace ragtest
