#pragma once
// A temporary profile folder holding one code index, built through our own
// store API the way the outside indexer lays it out: store.sqlite, the
// workspace_id.txt sidecar, nodes and edges under the index's workspace (and
// optionally a second workspace in the same file).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/store.hpp"
#include "support/temp_dir.hpp"
#include "velmora_rust_indexer/code_index_store.hpp"

namespace velmora::rust_indexer::testing {

namespace fs = std::filesystem;
using velmora::hypergraph_core::NodeId;
using velmora::hypergraph_core::WorkspaceId;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class CodeIndexFixture : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(profile_);
    ::setenv("USERPROFILE", profile_.c_str(), 1);
    ::setenv("HOME", profile_.c_str(), 1);
    fs::create_directories(root_);
    workspace_ = WorkspaceId::mint();
  }
  void TearDown() override { writer_.reset(); }

  // Creates store.sqlite and the sidecar for root_ (sidecar text as given).
  void create_index(std::optional<std::string> sidecar = std::nullopt) {
    const fs::path store = code_index_store_path(root_.string());
    fs::create_directories(store.parent_path());
    auto opened = velmora::hypergraph_core::HypergraphStore::open(store);
    ASSERT_TRUE(opened) << opened.error().message();
    writer_.emplace(std::move(*opened));
    write_text(store.parent_path() / "workspace_id.txt", sidecar.value_or(workspace_.to_string() + "\n"));
  }
  fs::path index_dir() const { return code_index_store_path(root_.string()).parent_path(); }

  NodeId add_node(const std::string& kind, nlohmann::json attrs, std::optional<WorkspaceId> ws = std::nullopt) {
    velmora::hypergraph_core::NewNode n{NodeId::from_u128(next_id()),
                               ws.value_or(workspace_),
                               *velmora::hypergraph_core::SchemaKind::make(kind),
                               {1, 0},
                               std::move(attrs),
                               {},
                               std::nullopt,
                               velmora::hypergraph_core::PrincipalId::mint()};
    auto node = velmora::hypergraph_core::node_new(std::move(n), *registry_);
    EXPECT_TRUE(node);
    EXPECT_TRUE(writer_->append_node(*node));
    return node->id;
  }
  void add_edge(const std::string& kind, NodeId source, std::vector<NodeId> targets,
                nlohmann::json attrs = nlohmann::json::object(), std::optional<WorkspaceId> ws = std::nullopt) {
    velmora::hypergraph_core::NewEdge e{velmora::hypergraph_core::EdgeId::from_u128(next_id()),
                               ws.value_or(workspace_),
                               *velmora::hypergraph_core::SchemaKind::make(kind),
                               {1, 0},
                               source,
                               std::move(targets),
                               std::move(attrs),
                               std::nullopt,
                               velmora::hypergraph_core::PrincipalId::mint()};
    auto edge = velmora::hypergraph_core::edge_new(std::move(e), *registry_);
    EXPECT_TRUE(edge);
    EXPECT_TRUE(writer_->append_edge(*edge));
  }
  // A named code item with a location.
  NodeId item(const std::string& kind, const std::string& name, const std::string& file = "src/lib.rs",
              int line = 1) {
    return add_node(kind, {{"name", name}, {"span", {{"file", file}, {"begin", {line, 0}}}}});
  }

  // Identifiers ascend in creation order, so every store read (by kind, by
  // source, by target) returns rows in the order the test wrote them.
  velmora::hypergraph_core::u128 next_id() { return id_base_ + ++id_count_; }

  CodeIndexStore open() {
    auto s = open_code_index_store(root_.string());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }

  test_support::TempDir tmp_{"rustidx"};
  fs::path scratch_ = tmp_.path();
  fs::path profile_ = scratch_ / "profile";
  fs::path root_ = scratch_ / "ws";
  WorkspaceId workspace_;
  std::optional<velmora::hypergraph_core::HypergraphStore> writer_;
  velmora::hypergraph_core::u128 id_base_ = NodeId::mint().value();
  velmora::hypergraph_core::u128 id_count_ = 0;
  std::shared_ptr<velmora::hypergraph_core::KindRegistry> registry_ = velmora::hypergraph_core::kind_registry_new();
};

}  // namespace velmora::rust_indexer::testing
