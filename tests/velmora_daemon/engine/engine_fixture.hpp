/*
 * Gives each engine test its own temporary directory, with the engine's root and the ML worker's
 * directory side by side in it. Tests build options or a running engine from those paths, and
 * prepare workspace files under the root either before or after opening it. The scripted worker is
 * driven and observed through files in its directory, so scenario, spawn count and request list
 * all refer to the same place. `count_in` stands apart from the engine and reads a database file
 * through its own connection, which lets a test check what was really stored.
 */
#pragma once
// A fresh base directory per test, a capture of what is logged, and
// verbs for workspace files and their nodes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_uv.hpp"
#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/store.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_worker.hpp"
#include "support/temp_dir.hpp"
#include "test_nodes.hpp"
#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::daemon::engine::testing {

namespace fs = std::filesystem;
namespace hc = velmora::hypergraph_core;
using nlohmann::json;

class EngineTest : public ::testing::Test {
 protected:
  // Only the worker directory is made up front. The workspaces directory appears when a helper
  // first writes a file there, so a test can also open an engine on a root that does not exist
  // yet.
  void SetUp() override { fs::create_directories(worker_dir_); }

  fs::path workspaces() const { return root_ / "workspaces"; }

  // Options aimed at this test's root and the scripted worker directory.
  EngineOptions options(std::shared_ptr<ml::Embedder> embedder = nullptr) const {
    // The paths are copied, so an engine's options stay valid independently of the fixture's
    // members.
    return EngineOptions{.root = root_,
                         .pdf_worker_path = "velmora-pdf-worker",
                         .ml_worker_dir = worker_dir_,
                         .embedder_override = std::move(embedder),
                         .nli_override = nullptr};
  }
  Engine open(std::shared_ptr<ml::Embedder> embedder = nullptr) const {
    auto e = open_engine_with(options(std::move(embedder)));
    EXPECT_TRUE(e) << (e ? "" : e.error().flat());
    return std::move(*e);
  }
  static std::shared_ptr<ml::Embedder> fake_embedder() { return std::make_shared<ml::FakeEmbedder>(); }

  // One behaviour per worker request, the last one sticky.
  void worker_scenario(const std::string& steps) const {
    test_support::scripted_worker::write_scenario(worker_dir_, steps);
  }
  int worker_spawns() const { return test_support::scripted_worker::spawns(worker_dir_); }
  std::vector<std::string> worker_requests() const { return test_support::scripted_worker::requests(worker_dir_); }

  // A store file named `file_name` under <root>/workspaces.
  hc::HypergraphStore store_file(const std::string& file_name) const {
    // Creating a directory that already exists is not an error, so this can run before every file.
    fs::create_directories(workspaces());
    auto s = hc::open_hypergraph_store(workspaces() / file_name);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  hc::WorkspaceId new_workspace_file() const {
    const auto id = hc::WorkspaceId::mint();
    (void)store_file(id.to_string() + ".sqlite");
    // The store opened above has been closed again by now; the id is enough to find the file,
    // named <id>.sqlite.
    return id;
  }
  // A stored workspace of `n` claims ("stored claim number <i>"), appended
  // in one transaction.
  hc::WorkspaceId workspace_of(int n) const {
    // The file name and every node's `workspace_id` use this one id, which keeps the file's
    // contents consistent with its name.
    const auto id = hc::WorkspaceId::mint();
    auto store = store_file(id.to_string() + ".sqlite");
    std::vector<hc::Node> nodes;
    const auto registry = hc::kind_registry_new();
    for (int i = 0; i < n; ++i) {
      auto node = hc::node_new(hc::NewNode{.id = std::nullopt,
                                           .workspace_id = id,
                                           .kind = *hc::SchemaKind::make("velmora.claim.assertion"),
                                           .schema_version = {0, 1},
                                           .attrs = {{"text", "stored claim number " + std::to_string(i)}},
                                           .i18n = {},
                                           .created_at = 1700000000,
                                           .created_by = hc::PrincipalId::mint()},
                               *registry);
      EXPECT_TRUE(node);
      nodes.push_back(*node);
    }
    // With `n` of 0 this appends nothing and leaves a store without claims.
    EXPECT_TRUE(store.append_records(nodes, {}));
    return id;
  }
  void write_file(const std::string& file_name, const std::string& bytes) const {
    fs::create_directories(workspaces());
    // Replaces an existing file with exactly these bytes. Nothing requires them to form a
    // database, so unreadable workspace files can be made this way.
    std::ofstream(workspaces() / file_name, std::ios::binary) << bytes;
  }

  static void append(const hc::HypergraphStore& store, hc::WorkspaceId ws, const char* kind, json attrs) {
    (void)append_test_node(store, ws, kind, std::move(attrs));
  }

  // Must stay first: the paths below are initialised from it in declaration order, and it is
  // destroyed after them and after the log capture.
  test_support::TempDir tmp_{"engine"};
  fs::path dir_ = tmp_.path();
  fs::path root_ = dir_ / "root";
  fs::path worker_dir_ = dir_ / "ml-worker";
  test_support::ScopedLogCapture logs_{log::Level::Info};
};

// The first column of the first row `sql` gives on `db_file`, opened
// read-only with a connection of its own; -1 when it does not read.
inline long long count_in(const fs::path& db_file, const char* sql) {
  sqlite3* db = nullptr;
  long long n = -1;
  // A read-only open does not create a missing file, so a wrong path gives -1. A count over an
  // empty table gives 0, which keeps the two cases apart.
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own.
    sqlite3_finalize(st);
  }
  // Runs after a failed open as well, because SQLite usually hands back a handle even then and it
  // has to be released.
  sqlite3_close(db);
  return n;
}

}  // namespace velmora::daemon::engine::testing
