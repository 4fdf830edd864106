/*
 * Lets claims tests build a small graph step by step: SetUp opens the store, add_node and add_edge
 * construct a record against the shared kind registry, append it and return it, and its id then
 * serves as source or target of the next edge. One workspace id is minted per test and used unless
 * a node is given another. raw_exec opens the same file separately, so its SQL does not pass
 * through the store.
 */
#pragma once
// A workspace store in a fresh temporary directory with verbs that append
// nodes and edges of any kind, and a raw connection for hand-written rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/store.hpp"
#include "support/temp_dir.hpp"

namespace claimstest {

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

class ClaimsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = hc::HypergraphStore::open(dir_ / "ws.sqlite");
    ASSERT_TRUE(s) << s.error().message();
    // Optional because opening can fail; after a fatal failure in SetUp, GoogleTest does not run
    // the test body.
    store_.emplace(std::move(*s));
  }
  void TearDown() override { store_.reset(); }

  const hc::HypergraphStore& store() const { return *store_; }

  // kind must be one that SchemaKind::make accepts. Each call mints its own principal, so no two
  // nodes share a creator.
  hc::Node add_node(const char* kind, json attrs, std::optional<hc::WorkspaceId> ws = std::nullopt) {
    auto n = hc::node_new({.workspace_id = ws.value_or(ws_),
                           .kind = *hc::SchemaKind::make(kind),
                           .schema_version = {0, 1},
                           .attrs = std::move(attrs),
                           .created_by = hc::PrincipalId::mint()},
                          *registry_);
    EXPECT_TRUE(n);
    auto ok = store_->append_node(*n);
    EXPECT_TRUE(ok) << ok.error().message();
    return *n;
  }
  // Unlike add_node, this has no workspace parameter: edges are put in ws_.
  hc::Edge add_edge(const char* kind, hc::NodeId source, std::vector<hc::NodeId> targets, json attrs = json::object()) {
    auto e = hc::edge_new({.workspace_id = ws_,
                           .kind = *hc::SchemaKind::make(kind),
                           .schema_version = {0, 1},
                           .source = source,
                           .targets = std::move(targets),
                           .attrs = std::move(attrs),
                           .created_by = hc::PrincipalId::mint()},
                          *registry_);
    EXPECT_TRUE(e);
    auto ok = store_->append_edge(*e);
    EXPECT_TRUE(ok) << ok.error().message();
    return *e;
  }
  // Runs SQL on a second connection; "" on success, else SQLite's message.
  std::string raw_exec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "ws.sqlite").c_str(), &db);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Copied before sqlite3_free releases SQLite's buffer.
    std::string msg = rc == SQLITE_OK ? "" : (err ? err : "error");
    sqlite3_free(err);
    sqlite3_close(db);
    return msg;
  }
  long long count_nodes_of_kind(const char* kind) {
    auto n = store_->nodes_by_kind(ws_, *hc::SchemaKind::make(kind));
    // -1 marks a failed query, so that it cannot pass for an empty result.
    return n ? static_cast<long long>(n->size()) : -1;
  }

  // Must come before dir_, which takes its path.
  velmora::test_support::TempDir tmp_{"claims", velmora::test_support::memory_temp_folder()};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<hc::HypergraphStore> store_;
  std::shared_ptr<hc::KindRegistry> registry_ = hc::kind_registry_new();
  hc::WorkspaceId ws_ = hc::WorkspaceId::mint();
};

}  // namespace claimstest
