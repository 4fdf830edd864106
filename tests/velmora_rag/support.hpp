#pragma once
// A unified index in a fresh temporary directory, raw SQL on its files, and
// a table embedder that maps chosen texts to chosen vectors.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <xapian.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_cite/records.hpp"
#include "velmora_common/random.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_rag/internal/index_probe.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/words.hpp"
#include "velmora_rag/unified_index.hpp"

namespace ragtest {

namespace rag = velmora::rag;
namespace ml = velmora::ml;

// A node of `kind` in workspace `ws`, built as an append would build it.
inline velmora::hypergraph_core::Node workspace_node(velmora::hypergraph_core::WorkspaceId ws, const char* kind,
                                                     nlohmann::json attrs) {
  namespace hc = velmora::hypergraph_core;
  hc::NewNode n{std::nullopt, ws,         *hc::SchemaKind::make(kind), {0, 1}, std::move(attrs),
                {},           1700000000, hc::PrincipalId::mint()};
  auto node = hc::node_new(std::move(n), *hc::kind_registry_new());
  EXPECT_TRUE(node);
  return *node;
}

// A library entry with a title and authors.
inline velmora::cite::Entry library_entry(const std::string& key, std::string title, std::vector<std::string> authors) {
  velmora::cite::Entry e;
  e.key = key;
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  return e;
}

inline std::filesystem::path fresh_dir(const char* prefix) {
  // tmpfs when there is one: the stores sync on commit.
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
  auto dir = base / (std::string(prefix) + velmora::common::random_suffix());
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs one query on a file with a connection of its own and returns the
// first column of every row as text ("NULL" for null).
inline std::vector<std::string> raw_column(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out.emplace_back(sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The number of documents in the full-text directory `dir` holding every
// one of `terms`: full-text terms ("alpha"), or exact values as the index
// stores them ("Ccorpus", "Pproject", "Kkind", "Q" + 16 hex digits of an id).
// A reader of its own, so it sees the last commit of any handle.
inline std::size_t count_documents(const std::filesystem::path& dir, const std::vector<std::string>& terms = {}) {
  try {
    Xapian::Database db(dir.string());
    if (terms.empty()) return db.get_doccount();
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query(Xapian::Query::OP_AND, terms.begin(), terms.end()));
    return enquire.get_mset(0, db.get_doccount(), db.get_doccount()).size();
  } catch (const Xapian::Error& e) {
    ADD_FAILURE() << e.get_description();
    return 0;
  }
}

inline std::string id_term(std::uint64_t id) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "Q%016llx", static_cast<unsigned long long>(id));
  return buf;
}

// Value 2 of the document of `id` (corpus, NUL, project, NUL, kind); none
// without a document.
inline std::optional<std::string> document_fields(const std::filesystem::path& dir, std::uint64_t id) {
  Xapian::Database db(dir.string());
  auto it = db.postlist_begin(id_term(id));
  if (it == db.postlist_end(id_term(id))) return std::nullopt;
  return db.get_document(*it).get_value(2);
}

// Removes the document of `id` with a writer of its own, as another
// process would.
inline void remove_document(const std::filesystem::path& dir, std::uint64_t id) {
  Xapian::WritableDatabase w(dir.string(), Xapian::DB_OPEN | Xapian::DB_RETRY_LOCK);
  w.delete_document(id_term(id));
  w.commit();
}

// The revision of the last commit: it moves with every write.
inline unsigned long long lexical_revision(const std::filesystem::path& dir) {
  return Xapian::Database(dir.string()).get_revision();
}

// The full-text writer lock, held as another process holds it until the
// object goes. Xapian's lock belongs to the open file description, so a
// second writer of this process is refused as another process's would be.
class HeldWriter {
 public:
  explicit HeldWriter(const std::filesystem::path& dir) : db_(dir.string(), Xapian::DB_OPEN) {}
  void release() { db_.close(); }

 private:
  Xapian::WritableDatabase db_;
};

// The probe a test opens its index with: the index's state once open
// (reached through its locked sections), and what the full text's writes and
// searches run into, empty until a test sets it.
class TestProbe final : public rag::internal::IndexProbe {
 public:
  using Commit =
      std::function<std::expected<void, rag::RagError>(std::span<const rag::internal::LexicalIndex::Change>)>;
  Commit on_commit;
  std::function<void()> on_search;
  rag::internal::IndexState* state = nullptr;

  std::expected<void, rag::RagError> before_commit(
      std::span<const rag::internal::LexicalIndex::Change> changes) override {
    if (on_commit) return on_commit(changes);
    return {};
  }
  void before_search() override {
    if (on_search) on_search();
  }
  void opened(rag::internal::IndexState& s) override { state = &s; }
};

class RagTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fresh_dir("rag-test-"); }
  void TearDown() override {
    // A test's hooks may reach its own locals, gone by now; the close may
    // still commit.
    probe_.on_commit = nullptr;
    probe_.on_search = nullptr;
    index_.reset();
    std::filesystem::remove_all(base_);
  }

  std::filesystem::path rag_dir() const { return base_ / "rag"; }
  std::filesystem::path registry_file() const { return rag_dir() / "registry.sqlite"; }
  std::filesystem::path lexical_dir() const { return rag_dir() / "lexical.xapian"; }

  rag::UnifiedIndex& open() {
    index_.reset();
    auto opened = rag::open_unified_index(base_, {}, &probe_);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (!opened) throw std::runtime_error("open failed");
    index_.emplace(std::move(*opened));
    return *index_;
  }
  rag::UnifiedIndex& index() { return index_ ? *index_ : open(); }
  // The state of index(), for what no operation of the index shows.
  rag::internal::IndexState& state() {
    (void)index();
    return *probe_.state;
  }

  std::size_t dense_len() { return rag::vector_count(index()); }
  bool has_vector(std::uint64_t id) {
    return state().read_dense([&](const rag::internal::DenseStores& d) { return d.backend->contains(id); });
  }
  // The unit's vector goes, as from a vector file of an earlier save;
  // whether there was one.
  bool forget_vector(std::uint64_t id) {
    return state().write_dense([&](rag::internal::DenseStores& d) {
      d.vector_content.erase(id);
      return d.backend->remove(id);
    });
  }
  // The ids of the `k` vectors nearest `v`.
  std::vector<std::uint64_t> nearest_vectors(std::span<const float> v, std::size_t k) {
    return state().read_dense([&](const rag::internal::DenseStores& d) { return d.backend->search(v, k).ids; });
  }
  // What the index records its vectors' texts and make as.
  std::size_t known_vector_texts() {
    return state().read_dense([](const rag::internal::DenseStores& d) { return d.vector_content.size(); });
  }
  std::optional<rag::internal::ContentDigest> vector_text(std::uint64_t id) {
    return state().read_dense([&](const rag::internal::DenseStores& d) -> std::optional<rag::internal::ContentDigest> {
      const auto* sha = d.vector_content.find(id);
      if (sha == nullptr) return std::nullopt;
      return *sha;
    });
  }
  // The unit's vector recorded as embedded from another text.
  void set_vector_text(std::uint64_t id, const rag::internal::ContentDigest& sha) {
    state().write_dense([&](rag::internal::DenseStores& d) { d.vector_content.insert_or_assign(id, sha); });
  }
  std::optional<rag::VectorsMake> vectors_make() {
    return state().read_dense([](const rag::internal::DenseStores& d) { return d.vectors_make; });
  }
  bool filters_failed() {
    return state().read_dense([](const rag::internal::DenseStores& d) { return d.filters_failure.has_value(); });
  }
  // The index's own registry connection, for SQLite's hooks on it.
  sqlite3* registry_connection() {
    return state().with_registry([](rag::internal::RegistryConn& r) { return r.db.raw(); });
  }

  std::size_t registry_rows(const std::string& where = "1=1") {
    return std::stoul(raw_column(registry_file(), "SELECT COUNT(*) FROM units WHERE " + where).at(0));
  }
  std::size_t lexical_docs(const std::vector<std::string>& terms = {}) { return count_documents(lexical_dir(), terms); }

  std::filesystem::path base_;
  TestProbe probe_;  // before the index, which is told through it
  std::optional<rag::UnifiedIndex> index_;
};

// A unit vector along axis `a`, turned towards axis `b` by `angle` radians.
inline std::vector<float> direction(std::size_t a, std::size_t b = 1, double angle = 0) {
  std::vector<float> v(ml::kEmbeddingDim, 0.0f);
  v[a] = static_cast<float>(std::cos(angle));
  v[b] += static_cast<float>(std::sin(angle));
  return v;
}

// Texts listed in the table get their vector; others the fake embedder's.
// Counts calls, and can be told to answer badly.
class TableEmbedder final : public ml::Embedder {
 public:
  std::map<std::string, std::vector<float>> table;
  int calls = 0;
  std::optional<ml::MlError> fail;
  std::optional<std::vector<std::vector<float>>> reply;  // answered as is
  std::string model = "table-embedder";
  std::function<void(std::size_t)> on_texts;  // told how many texts each call embeds
  int fail_at_call = 0;                       // this call (counted from 1) answers `fail`

  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token = {}) override {
    ++calls;
    if (on_texts) on_texts(texts.size());
    if (fail && (fail_at_call == 0 || calls == fail_at_call)) return std::unexpected(*fail);
    if (reply) return *reply;
    std::vector<ml::Embedding> out;
    for (const auto& t : texts) {
      auto it = table.find(t);
      out.push_back(it != table.end() ? it->second : ml::FakeEmbedder::embed_one(t));
    }
    return out;
  }
  std::size_t dim() const override { return ml::kEmbeddingDim; }
  std::string model_id() const override { return model; }
};

// A unified index beside one workspace store (`ws.sqlite` in the same
// folder), with the counts a whole write leaves in all three of its files.
class StoreRagTest : public RagTest {
 protected:
  void SetUp() override {
    RagTest::SetUp();
    auto s = velmora::hypergraph_core::HypergraphStore::open(base_ / "ws.sqlite");
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  void TearDown() override {
    store_.reset();
    RagTest::TearDown();
  }
  void expect_counts(std::size_t n) {
    EXPECT_EQ(registry_rows(), n);
    EXPECT_EQ(lexical_docs(), n);
    EXPECT_EQ(dense_len(), n);
  }

  std::optional<velmora::hypergraph_core::HypergraphStore> store_;
  TableEmbedder embedder_;
};

}  // namespace ragtest
