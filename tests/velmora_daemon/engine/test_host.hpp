#pragma once
// An OperationHost over one real workspace store in a temporary root, with
// the unified-index sync replaced by a recorder that can be told to fail, and
// the index query and NLI scorer by what the test sets.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/store.hpp"
#include "support/temp_dir.hpp"
#include "test_nodes.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"

namespace velmora::daemon::engine::testing {

// A base directory of one test, with its workspaces folder.
class TempRoot : public test_support::TempDir {
 public:
  TempRoot() : TempDir("claims") { std::filesystem::create_directories(path() / "workspaces"); }
};

class TestHost : public OperationHost {
 public:
  using Store = std::shared_ptr<velmora::hypergraph_core::HypergraphStore>;

  explicit TestHost(const std::filesystem::path& root) : root_(root) {}

  // Creates and registers a workspace store; returns its id.
  velmora::hypergraph_core::WorkspaceId add_workspace() {
    auto id = velmora::hypergraph_core::WorkspaceId::mint();
    open_into(id);
    return id;
  }
  // Drops and reopens every store, as a restart would.
  void reopen() {
    std::unique_lock lock(mutex_);
    std::vector<velmora::hypergraph_core::WorkspaceId> ids;
    for (auto& [id, _] : stores_) ids.push_back(id);
    stores_.clear();
    lock.unlock();
    for (auto id : ids) open_into(id);
  }
  [[nodiscard]] const velmora::hypergraph_core::HypergraphStore& store(velmora::hypergraph_core::WorkspaceId id) const {
    std::shared_lock lock(mutex_);
    return *stores_.at(id);
  }
  [[nodiscard]] std::shared_ptr<velmora::hypergraph_core::KindRegistry> registry(velmora::hypergraph_core::WorkspaceId id) const {
    std::shared_lock lock(mutex_);
    return registries_.at(id);
  }
  // Builds a node of `kind` with `attrs` and appends it, failing the test
  // when either step fails.
  velmora::hypergraph_core::Node append_node(velmora::hypergraph_core::WorkspaceId ws, const char* kind, nlohmann::json attrs) {
    return append_test_node(store(ws), ws, kind, std::move(attrs), *registry(ws));
  }

  bool has_workspace(velmora::hypergraph_core::WorkspaceId id) const override {
    std::shared_lock lock(mutex_);
    return stores_.contains(id);
  }
  std::expected<std::shared_ptr<velmora::hypergraph_core::KindRegistry>, EngineError> ensure_workspace(
      velmora::hypergraph_core::WorkspaceId id) const override {
    std::shared_lock lock(mutex_);
    auto it = registries_.find(id);
    if (it == registries_.end()) return std::unexpected(EngineError::unknown_workspace(id.to_string()));
    return it->second;
  }
  StoreSection read_stores() const override {
    auto guard = std::make_shared<std::shared_lock<std::shared_mutex>>(mutex_);
    return StoreSection(guard, [this](velmora::hypergraph_core::WorkspaceId id) { return find(id); });
  }
  StoreSection write_stores() override {
    auto guard = std::make_shared<WriteGuard>(mutex_, write_held_);
    write_sections.fetch_add(1);
    return StoreSection(guard, [this](velmora::hypergraph_core::WorkspaceId id) { return find(id); });
  }
  std::expected<void, EngineError> sync_node(velmora::hypergraph_core::WorkspaceId, const velmora::hypergraph_core::Node& node) override {
    synced_under_write_lock = write_held_.load();
    synced.push_back(node.id);
    if (fail_sync) return std::unexpected(*fail_sync);
    return {};
  }
  std::expected<std::vector<rag::RagHit>, rag::RagError> query_index(const rag::RagQuery& q,
                                                                     std::stop_token) override {
    if (!query) return std::vector<rag::RagHit>{};
    return query(q);
  }
  std::shared_ptr<ml::NliScorer> nli_scorer() const override { return scorer; }
  // <root>/workspaces/<id>.sqlite, the file of the workspace's graph.
  [[nodiscard]] std::filesystem::path workspace_file(velmora::hypergraph_core::WorkspaceId id) const {
    return root_ / "workspaces" / (id.to_string() + ".sqlite");
  }

  // What the unified index answers (no hits when unset) and the scorer.
  using Query = std::function<std::expected<std::vector<rag::RagHit>, rag::RagError>(const rag::RagQuery&)>;
  Query query;
  std::shared_ptr<ml::NliScorer> scorer;

  std::optional<EngineError> fail_sync;
  std::vector<velmora::hypergraph_core::NodeId> synced;
  bool synced_under_write_lock = false;
  std::atomic<int> write_sections{0};

 private:
  // The write lock, with a flag that is set exactly while it is held.
  struct WriteGuard {
    WriteGuard(std::shared_mutex& m, std::atomic<bool>& flag) : lock(m), held(flag) { held = true; }
    ~WriteGuard() { held = false; }
    std::unique_lock<std::shared_mutex> lock;
    std::atomic<bool>& held;
  };

  void open_into(velmora::hypergraph_core::WorkspaceId id) {
    auto store = velmora::hypergraph_core::HypergraphStore::open(workspace_file(id));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    std::unique_lock lock(mutex_);
    stores_[id] = std::make_shared<velmora::hypergraph_core::HypergraphStore>(std::move(*store));
    if (!registries_.contains(id)) registries_[id] = velmora::hypergraph_core::kind_registry_new();
  }
  const velmora::hypergraph_core::HypergraphStore* find(velmora::hypergraph_core::WorkspaceId id) const {
    auto it = stores_.find(id);
    return it == stores_.end() ? nullptr : it->second.get();
  }

  std::filesystem::path root_;
  mutable std::shared_mutex mutex_;
  std::atomic<bool> write_held_{false};
  std::unordered_map<velmora::hypergraph_core::WorkspaceId, Store> stores_;
  std::unordered_map<velmora::hypergraph_core::WorkspaceId, std::shared_ptr<velmora::hypergraph_core::KindRegistry>> registries_;
};

// A test over one fresh workspace of a TestHost of its own.
class OneWorkspaceTest : public ::testing::Test {
 protected:
  [[nodiscard]] const velmora::hypergraph_core::HypergraphStore& store() const { return host.store(ws); }
  [[nodiscard]] std::uint64_t nodes() const { return *store().count_nodes(ws); }
  [[nodiscard]] std::uint64_t edges() const { return *store().count_edges(ws); }

  TempRoot root;
  TestHost host{root.path()};
  velmora::hypergraph_core::WorkspaceId ws = host.add_workspace();
};

}  // namespace velmora::daemon::engine::testing
