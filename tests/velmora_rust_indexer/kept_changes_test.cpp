// What the code tools keep between calls, against every way a sibling
// program changes the files between two calls: the code index, the semantic
// index beside it and the symbol names of a workspace store. The call after
// the change answers as a new daemon does (the same call after every kept
// store was dropped), the sibling's own operation succeeds, and no call
// leaves a descriptor to the files open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/database_changes.hpp"
#include "support/file_changes.hpp"
#include "velmora_common/file_identity.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_ml/fake_embedder.hpp"
#include "velmora_rust_indexer/code_symbols.hpp"
#include "velmora_rust_indexer/queries.hpp"
#include "velmora_rust_indexer/semantic.hpp"
#include "velmora_sqlite/connection.hpp"

namespace velmora::rust_indexer {
namespace {

namespace fs = std::filesystem;
namespace hc = velmora::hypergraph_core;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::write_text;

std::string bytes_of(const fs::path& p) { return common::read_file(p).value(); }

// The descriptors of this process open on files under `dir`.
std::vector<std::string> open_files_under(const fs::path& dir) {
  std::vector<std::string> out;
  const std::string prefix = fs::weakly_canonical(dir).string();
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(prefix)) out.push_back(target.string());
  }
  return out;
}

// Waits until files written just now have a change time the next write
// cannot share (the kernel stamps times at its tick).
void let_the_tick_pass() { std::this_thread::sleep_for(30ms); }

// A small code index, as one run of an indexer writes it: every record in
// one transaction, ids from `id_base`, the names built on `word`. Two runs
// with words of one length give files of one size and header.
void write_code_index(const fs::path& store, hc::WorkspaceId ws, const std::string& word, hc::u128 id_base, bool wal) {
  fs::create_directories(store.parent_path());
  auto opened = hc::HypergraphStore::open(store);
  ASSERT_TRUE(opened) << opened.error().message();
  auto registry = hc::kind_registry_new();
  const auto principal = hc::PrincipalId::from_u128(id_base + 999);
  std::vector<hc::Node> nodes;
  std::vector<hc::Edge> edges;
  hc::u128 next = id_base;
  auto node = [&](const std::string& kind, json attrs) {
    auto n = hc::node_new({hc::NodeId::from_u128(++next), ws, *hc::SchemaKind::make(kind), {1, 0}, std::move(attrs),
                           {}, 1700000000, principal},
                          *registry);
    EXPECT_TRUE(n);
    nodes.push_back(*n);
    return n->id;
  };
  auto edge = [&](const std::string& kind, hc::NodeId source, std::vector<hc::NodeId> targets, json attrs = json::object()) {
    auto e = hc::edge_new({hc::EdgeId::from_u128(++next), ws, *hc::SchemaKind::make(kind), {1, 0}, source,
                           std::move(targets), std::move(attrs), 1700000000, principal},
                          *registry);
    EXPECT_TRUE(e);
    edges.push_back(*e);
  };
  auto span = [](const std::string& file, int line) { return json{{"file", file}, {"begin", {line, 0}}}; };
  const auto krate = node("velmora.code.crate", {{"name", "crate_" + word}, {"version", "0.1.0"}, {"manifest_path", word + "/Cargo.toml"}});
  const auto type = node("velmora.code.struct", {{"name", word}, {"span", span("src/" + word + ".rs", 3)}});
  const auto trait = node("velmora.code.trait", {{"name", word + "T"}, {"span", span("src/t.rs", 7)}});
  const auto impl = node("velmora.code.impl", {{"name", "impl " + word + "T for " + word}, {"span", span("src/i.rs", 11)}});
  const auto user = node("velmora.code.fn", {{"name", "use_" + word}, {"canonical_path", "c::use_" + word},
                                             {"signature_summary", "fn use_" + word + "()"}, {"span", span("src/u.rs", 20)}});
  const auto doc = node("velmora.code.doc_block", {{"text", "Uses " + word + " well."}});
  edge("velmora.code.contains", krate, {type});
  edge("velmora.code.impls_for", impl, {type, trait});
  edge("velmora.code.has_impl", type, {impl});
  edge("velmora.code.references", user, {type});
  edge("velmora.code.references", impl, {trait});
  edge("velmora.code.cites", user, {doc}, {{"cite_key", "key_" + word}});
  edge("velmora.code.has_doc", user, {doc});
  ASSERT_TRUE(opened->append_records(nodes, edges));
  if (wal) {
    auto db = sqlite::Connection::open(store, {});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL"));
  }
}

// SQL that copies every row of `from` into the database it runs on.
std::string copy_rows_sql(const fs::path& from) {
  return "ATTACH '" + from.string() + "' AS other;\n"
         "INSERT INTO nodes SELECT * FROM other.nodes;\n"
         "INSERT INTO edges SELECT * FROM other.edges;\n"
         "INSERT INTO edge_targets SELECT * FROM other.edge_targets;\n"
         "DETACH other;";
}

std::string header_bytes_24_to_39(const std::string& file) { return file.substr(24, 16); }

template <class T>
std::string text_of(const std::expected<T, IndexerError>& r) {
  if (!r) return "error: " + r.error().message();
  return common::json_text(*r).value_or("<not UTF-8>");
}

class KeptChanges : public testing::CodeIndexFixture {
 protected:
  void SetUp() override {
    CodeIndexFixture::SetUp();
    common::drop_all_kept_state();
  }
  void TearDown() override {
    common::drop_all_kept_state();
    CodeIndexFixture::TearDown();
  }

  fs::path store() const { return code_index_store_path(root_.string()); }

  // The bytes of one run of the indexer over `word` (made once a test: a
  // store's first write syncs for each statement of its schema).
  const std::string& index_bytes(const std::string& word, bool wal, hc::u128 id_base) {
    const std::string key = word + (wal ? " wal" : " rollback");
    auto& bytes = made_[key];
    if (bytes.empty()) {
      const fs::path made = scratch_ / "made" / (std::to_string(made_.size()) + ".sqlite");
      write_code_index(made, workspace_, word, id_base, wal);
      bytes = bytes_of(made);
    }
    return bytes;
  }
  void write_index(const std::string& bytes) {
    std::ofstream(store(), std::ios::binary | std::ios::trunc) << bytes;
  }

  // Every code tool's answer for the index of root_, each call opening the
  // index itself.
  std::string answers() {
    const std::string root = root_.string();
    std::string out;
    out += text_of(find_code_symbols(root, "", std::nullopt)) + "\n";
    out += text_of(find_code_symbols(root, "e", std::string("fn"))) + "\n";
    out += text_of(find_code_impls(root, "")) + "\n";
    out += text_of(find_code_references(root, "")) + "\n";
    auto cites = find_code_cites(root, "", scratch_ / "library");
    out += (cites ? common::json_text(*cites).value_or("") : std::string("error")) + "\n";
    out += text_of(code_index_stats(root)) + "\n";
    out += text_of(list_code_crates(root)) + "\n";
    auto first = open_code_index_store(root);
    if (first) out += text_of(first_code_symbols(*first, "a", std::nullopt, 2));
    return out;
  }

  // The answers of a new daemon: nothing kept.
  std::string fresh_answers() {
    common::drop_all_kept_state();
    return answers();
  }

  std::size_t kept_entries(const std::string& name) {
    for (const auto& k : common::kept_state_list())
      if (k.name == name) return k.entries;
    return 0;
  }

  void expect_nothing_open() {
    EXPECT_EQ(open_files_under(scratch_), std::vector<std::string>{}) << "a descriptor outlived its call";
  }

  // Starts the index of root_ afresh (the folder and anything beside it).
  void fresh_index_dir() {
    std::error_code ec;
    const fs::path dir = index_dir();
    fs::remove(dir, ec);  // a link a change left
    fs::remove_all(dir, ec);
    fs::remove_all(fs::path(dir.string() + ".swapped"), ec);
    fs::remove_all(fs::path(dir.string() + ".old"), ec);
    fs::create_directories(dir);
    write_text(dir / "workspace_id.txt", workspace_.to_string() + "\n");
    common::drop_all_kept_state();
  }

  std::map<std::string, std::string> made_;
  const hc::u128 base_ = hc::NodeId::mint().value() >> 1;
};

// Every file-level change to store.sqlite, in each journal mode: the new
// file is another run of the indexer, of the same size and header bytes
// 24-39 (a copy in place leaves nothing in the header to tell it by).
TEST_F(KeptChanges, TheCodeIndexAgainstEveryFileChange) {
  for (bool wal : {false, true}) {
    for (const auto& change : test_support::file_changes()) {
      SCOPED_TRACE(std::string(change.name) + (wal ? ", WAL" : ", rollback journal"));
      fresh_index_dir();
      write_index(index_bytes("Alpha", wal, base_));
      const std::string replacement = index_bytes("Omega", wal, base_);
      ASSERT_EQ(header_bytes_24_to_39(replacement), header_bytes_24_to_39(bytes_of(store())));
      ASSERT_EQ(replacement.size(), fs::file_size(store()));
      let_the_tick_pass();

      std::optional<common::ScopedFileClockShift> settled;
      if (!change.same_tick) settled.emplace(2s);
      const std::string before = answers();
      ASSERT_EQ(answers(), before);
      if (!change.same_tick) ASSERT_GE(kept_entries("code index tables"), 1u) << "the first call keeps its tables";
      ASSERT_NE(before.find("Alpha"), std::string::npos);
      expect_nothing_open();

      change.apply(store(), replacement);
      const std::string after = answers();
      expect_nothing_open();
      EXPECT_EQ(after, fresh_answers());
      EXPECT_NE(after.find("Omega"), std::string::npos);
      EXPECT_EQ(after.find("Alpha"), std::string::npos);
    }
  }
}

// A copied file smaller than the one before it.
TEST_F(KeptChanges, TheCodeIndexCopiedOverBySmallerOne) {
  common::ScopedFileClockShift settled(2s);
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    fresh_index_dir();
    const hc::u128 base = hc::NodeId::mint().value() >> 1;
    write_code_index(store(), workspace_, std::string(3000, 'A'), base, wal);
    write_code_index(scratch_ / ("small" + std::to_string(wal)) / "new.sqlite", workspace_, "Omega", base, wal);
    const std::string smaller = bytes_of(scratch_ / ("small" + std::to_string(wal)) / "new.sqlite");
    ASSERT_LT(smaller.size(), fs::file_size(store()));
    let_the_tick_pass();
    (void)answers();
    test_support::file_changes_detail::copy_in_place(store(), smaller);
    const std::string after = answers();
    EXPECT_EQ(after, fresh_answers());
    EXPECT_NE(after.find("Omega"), std::string::npos);
    EXPECT_EQ(after.find("error"), std::string::npos) << after;
  }
}

// Every change a sibling sqlite3 makes through SQLite: the next call sees
// its rows, and its journal mode switch, checkpoint or VACUUM succeeds
// between two of the daemon's calls.
TEST_F(KeptChanges, TheCodeIndexAgainstEveryDatabaseChange) {
  for (const auto& change : test_support::database_changes()) {
    SCOPED_TRACE(change.name);
    fresh_index_dir();
    const fs::path more = scratch_ / "more.sqlite";
    write_index(index_bytes("Alpha", change.wal, base_));
    if (!fs::exists(more)) write_code_index(more, workspace_, "Omega", base_ + 100000, false);
    let_the_tick_pass();

    common::ScopedFileClockShift settled(2s);
    const std::string before = answers();
    ASSERT_EQ(answers(), before);
    ASSERT_GE(kept_entries("code index tables"), 1u);

    auto done = change.apply(store(), copy_rows_sql(more));
    EXPECT_EQ(done.failure, "") << "the sibling's operation failed";
    const std::string after = answers();
    EXPECT_EQ(after, fresh_answers());
    EXPECT_NE(after.find("Omega"), std::string::npos);
    EXPECT_NE(after.find("Alpha"), std::string::npos);
    expect_nothing_open();
    done.writer.reset();
    EXPECT_EQ(answers(), fresh_answers());
  }
}

// An index folder removed: the next call answers that there is no index,
// and the removed file's space is not held by anything the daemon kept.
TEST_F(KeptChanges, ARemovedIndexIsNeitherAnsweredNorHeld) {
  common::ScopedFileClockShift settled(2s);
  fresh_index_dir();
  write_index(index_bytes("Alpha", true, base_));
  let_the_tick_pass();
  ASSERT_NE(answers().find("Alpha"), std::string::npos);
  fs::remove_all(index_dir());
  const std::string after = answers();
  EXPECT_EQ(after, fresh_answers());
  EXPECT_NE(after.find("no index found"), std::string::npos);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fd.path(), ec).string().find("(deleted)"), std::string::npos);
  }
}

// ---- the semantic index ------------------------------------------------

class KeptSemanticChanges : public KeptChanges {
 protected:
  std::string search(const std::string& query) {
    auto hits = rust_semantic_search(root_.string(), query, 3, std::nullopt, embedder_);
    if (!hits) return "error: " + hits.error().message();
    return common::json_text(*hits).value_or("");
  }
  std::string fresh_search(const std::string& query) {
    common::drop_all_kept_state();
    return search(query);
  }
  fs::path semantic_file(const char* ext) const { return index_dir() / (std::string("code_dense.") + ext); }

  ml::FakeEmbedder embedder_;
};

// An embedder whose vectors are another's: an index built with it has the
// same files, of the same size, holding other vectors.
class OtherEmbedder final : public ml::Embedder {
 public:
  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token) override {
    std::vector<ml::Embedding> out;
    for (const auto& t : texts) out.push_back(ml::FakeEmbedder::embed_one("other " + t));
    return out;
  }
  std::size_t dim() const override { return 384; }
  std::string model_id() const override { return "fake-embedder"; }
};

// The id map with the ids of its first two members swapped, as long as it
// was.
std::string swap_first_two_ids(const std::string& map) {
  auto members = retrieval::decode_id_map(map).value();
  EXPECT_GE(members.size(), 2u);
  std::swap(members[0].second, members[1].second);
  std::map<std::uint64_t, std::string> swapped(members.begin(), members.end());
  return retrieval::encode_id_map(swapped);
}

TEST_F(KeptSemanticChanges, TheSemanticIndexAgainstEveryFileChange) {
  const fs::path other_root = scratch_ / "ws-other";
  fs::create_directories(other_root);
  for (const char* file : {"idmap.json", "tvim"}) {
    for (const auto& change : test_support::file_changes()) {
      SCOPED_TRACE(std::string(change.name) + ", code_dense." + file);
      fresh_index_dir();
      write_index(index_bytes("Alpha", false, base_));
      {
        common::ScopedFileClockShift settled(2s);
        ASSERT_EQ(search("x").find("error"), std::string::npos);  // builds the index
      }
      // The same index built with other vectors, for a changed vector file.
      const fs::path other_dir = code_index_store_path(other_root.string()).parent_path();
      fs::remove_all(other_dir);
      fs::create_directories(other_dir);
      fs::copy_file(store(), other_dir / "store.sqlite");
      fs::copy_file(index_dir() / "workspace_id.txt", other_dir / "workspace_id.txt");
      OtherEmbedder other;
      ASSERT_TRUE(rust_semantic_search(other_root.string(), "x", 3, std::nullopt, other));
      const std::string replacement = std::string(file) == "tvim" ? bytes_of(other_dir / "code_dense.tvim")
                                                                   : swap_first_two_ids(bytes_of(semantic_file(file)));
      ASSERT_EQ(replacement.size(), fs::file_size(semantic_file(file)));
      let_the_tick_pass();

      const std::string query = "c :: fn use_Alpha()\n\nUses Alpha well.";
      std::optional<common::ScopedFileClockShift> settled;
      if (!change.same_tick) settled.emplace(2s);
      const std::string before = search(query);
      ASSERT_EQ(search(query), before);
      if (!change.same_tick) ASSERT_GE(kept_entries("semantic code index"), 1u);
      expect_nothing_open();

      change.apply(semantic_file(file), replacement);
      const std::string after = search(query);
      EXPECT_EQ(after, fresh_search(query));
      EXPECT_NE(after, before) << "the change shows in the answer";
      expect_nothing_open();
    }
  }
}

// ---- the symbol names of a workspace store ------------------------------

// The daemon keeps its own workspace store open; other daemons (processes
// and connections of their own) append to it between its calls.
TEST_F(KeptChanges, SymbolNamesAgainstEveryWriteOfAnotherDaemon) {
  struct Row {
    std::string_view name;
    bool wal;
    std::function<test_support::DatabaseChangeDone(const fs::path&, const fs::path& more, hc::HypergraphStore& ours)> write;
  };
  auto by_shell = [](const test_support::DatabaseChange& change) {
    return [&change](const fs::path& db, const fs::path& more, hc::HypergraphStore&) {
      return change.apply(db, copy_rows_sql(more));
    };
  };
  auto by_connection = [](const fs::path& db, const fs::path& more, hc::HypergraphStore&) {
    auto other = hc::HypergraphStore::open(db);
    auto rows = hc::HypergraphStore::open(more);
    EXPECT_TRUE(other && rows);
    auto nodes = rows->nodes_by_kind(hc::WorkspaceId::parse("01HBENCHC0DE1NDEX000000000").value(),
                                     *hc::SchemaKind::make("velmora.code.symbol"));
    EXPECT_TRUE(nodes && !nodes->empty());
    EXPECT_TRUE(other->append_records(*nodes, {}));
    return test_support::DatabaseChangeDone{};
  };
  auto by_ours = [](const fs::path&, const fs::path& more, hc::HypergraphStore& ours) {
    auto rows = hc::HypergraphStore::open(more);
    auto nodes = rows->nodes_by_kind(hc::WorkspaceId::parse("01HBENCHC0DE1NDEX000000000").value(),
                                     *hc::SchemaKind::make("velmora.code.symbol"));
    EXPECT_TRUE(nodes && ours.append_records(*nodes, {}));
    return test_support::DatabaseChangeDone{};
  };
  std::vector<Row> rows = {{"this connection appends", false, by_ours},
                           {"another connection of this process appends", false, by_connection},
                           {"another connection of this process appends, WAL", true, by_connection}};
  for (const auto& change : test_support::database_changes()) {
    // The daemon keeps its own store open: a journal mode switch waits for it.
    if (change.name.find("switches the journal") != std::string_view::npos) continue;
    rows.push_back({change.name, change.wal, by_shell(change)});
  }

  const auto ws = hc::WorkspaceId::parse("01HBENCHC0DE1NDEX000000000").value();
  auto symbols = [&](const char* name, std::vector<std::pair<std::string, std::string>> list) {
    std::vector<hc::Node> out;
    auto registry = hc::kind_registry_new();
    for (auto& [id, n] : list) {
      auto node = hc::node_new({hc::NodeId::parse(id).value(), ws, *hc::SchemaKind::make("velmora.code.symbol"), {1, 0},
                                {{"name", n}, {"lang", "rust"}, {"file", name}}, {}, 1700000000,
                                hc::PrincipalId::from_u128(7)},
                               *registry);
      out.push_back(*node);
    }
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = scratch_ / "workspaces" / std::string(row.name.substr(0, 20));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path db = dir / "store.sqlite", more = dir / "more.sqlite";
    {
      auto first = hc::HypergraphStore::open(db);
      ASSERT_TRUE(first->append_records(symbols("a.rs", {{"01HA0000000000000000000001", "Foo"},
                                                           {"01HA0000000000000000000002", "Bar"}}),
                                        {}));
      auto second = hc::HypergraphStore::open(more);
      ASSERT_TRUE(second->append_records(symbols("b.rs", {{"01HB0000000000000000000001", "Bar"},
                                                            {"01HB0000000000000000000002", "Foo"}}),
                                         {}));
    }
    if (row.wal) ASSERT_TRUE(sqlite::Connection::open(db, {})->exec("PRAGMA journal_mode=WAL"));
    auto ours = hc::HypergraphStore::open(db);
    ASSERT_TRUE(ours);
    auto lookup = [&](const char* name) {
      auto found = find_code_symbol_rows(*ours, ws, name);
      return found ? common::json_text(*found).value_or("<not UTF-8>") : "error: " + found.error().message();
    };
    auto fresh = [&](const char* name) {
      common::drop_all_kept_state();
      return lookup(name);
    };
    const std::string before = lookup("Bar");
    ASSERT_EQ(lookup("Bar"), before);
    ASSERT_GE(kept_entries("code symbol names"), 1u);

    auto done = row.write(db, more, *ours);
    EXPECT_EQ(done.failure, "") << "the other daemon's write failed";
    const std::string after = lookup("Bar");
    EXPECT_EQ(after, fresh("Bar"));
    EXPECT_NE(after.find("b.rs"), std::string::npos) << after;
    EXPECT_EQ(lookup("Foo"), fresh("Foo"));
    done.writer.reset();
  }
}

}  // namespace
}  // namespace velmora::rust_indexer
