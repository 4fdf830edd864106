/*
 * Puts the code under test and a plain SQLite handle on one database file, so a test can write
 * rows through either side and read them back through the other. SetUp has to open the store
 * before store() is used, while the raw handle opens on its first use. Records are built against
 * one shared registry, workspace and principal, then handed to append, which stores them and
 * returns them for later comparison. TearDown closes both handles before the directory member is
 * destroyed.
 */
#pragma once
// A store in a fresh temporary directory, a raw second connection to the
// same file, and verbs for building records.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/store.hpp"
#include "support/temp_dir.hpp"

namespace hgtest {

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

// The parse result is dereferenced unchecked, so the text has to be a valid kind; nid asks the
// same of its id.
inline hc::SchemaKind kind(const char* text) { return *hc::SchemaKind::make(text); }
inline hc::NodeId nid(const char* text) { return *hc::NodeId::parse(text); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = hc::HypergraphStore::open(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
  }
  void TearDown() override {
    store_.reset();
    if (raw_) sqlite3_close(raw_);
  }

  hc::HypergraphStore& store() { return *store_; }

  // A second connection to the store's file, as another writer would open it.
  sqlite3* raw() {
    if (!raw_) {
      EXPECT_EQ(sqlite3_open(path_.c_str(), &raw_), SQLITE_OK);
      // With no busy timeout, a statement that meets a lock returns SQLITE_BUSY at once instead of
      // waiting.
      sqlite3_busy_timeout(raw_, 0);
    }
    return raw_;
  }
  // Runs SQL on the raw connection; returns SQLite's message, "" on success.
  std::string raw_exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &err);
    // SQLite may fail without setting err, hence the fallback to the code's own text. The message
    // is copied before err is freed.
    std::string msg = rc == SQLITE_OK ? "" : (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return msg;
  }
  long long raw_count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw(), sql.c_str(), -1, &st, nullptr);
    long long n = -1;
    // If the SQL does not prepare, st stays null, the step reports misuse and -1 is returned,
    // which no count can equal.
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  hc::Node node(const char* k = "velmora.claim.assertion", json attrs = json::parse(R"({"text":"x"})")) {
    auto n = hc::node_new({.workspace_id = ws_,
                           .kind = kind(k),
                           .schema_version = {0, 1},
                           .attrs = std::move(attrs),
                           .created_at = 1700000000,
                           .created_by = by_},
                          *registry_);
    EXPECT_TRUE(n);
    return *n;
  }
  hc::Edge edge(hc::NodeId source, std::vector<hc::NodeId> targets, const char* k = "velmora.claim.evidenced_by") {
    auto e = hc::edge_new({.workspace_id = ws_,
                           .kind = kind(k),
                           .schema_version = {0, 1},
                           .source = source,
                           .targets = std::move(targets),
                           .attrs = json::parse(R"({"role":"supports","manual":true})"),
                           .created_at = 1700000000,
                           .created_by = by_},
                          *registry_);
    EXPECT_TRUE(e);
    return *e;
  }
  hc::Node append(hc::Node n) {
    auto ok = store().append_node(n);
    EXPECT_TRUE(ok) << ok.error().message();
    return n;
  }
  hc::Edge append(hc::Edge e) {
    auto ok = store().append_edge(e);
    EXPECT_TRUE(ok) << ok.error().message();
    return e;
  }

  // tmpfs when there is one: every autocommit append syncs the file.
  velmora::test_support::TempDir tmp_{"hg-store", velmora::test_support::memory_temp_folder()};
  // Members initialise in declaration order: path_ needs dir_, which needs tmp_.
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path path_ = dir_ / "ws.sqlite";
  std::optional<hc::HypergraphStore> store_;
  sqlite3* raw_ = nullptr;
  std::shared_ptr<hc::KindRegistry> registry_ = hc::kind_registry_new();
  hc::WorkspaceId ws_ = hc::WorkspaceId::mint();
  hc::PrincipalId by_ = hc::PrincipalId::mint();
};

}  // namespace hgtest
