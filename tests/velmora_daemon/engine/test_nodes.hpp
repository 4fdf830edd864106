#pragma once
// Nodes a test puts straight into a workspace store, as the writers of
// evidence would have left them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/store.hpp"

namespace velmora::daemon::engine::testing {

// Builds a node of `kind` with `attrs` (schema 0.1, a fixed creation time, a
// minted creator, the given id or a new one) validated against `registry`,
// and appends it; a failure of either step fails the test.
inline velmora::hypergraph_core::Node append_test_node(
    const velmora::hypergraph_core::HypergraphStore& store, velmora::hypergraph_core::WorkspaceId ws, std::string_view kind,
    nlohmann::json attrs, const velmora::hypergraph_core::KindRegistry& registry = *velmora::hypergraph_core::kind_registry_new(),
    std::optional<velmora::hypergraph_core::NodeId> id = std::nullopt) {
  namespace hg = velmora::hypergraph_core;
  auto node = hg::node_new(hg::NewNode{.id = id,
                                       .workspace_id = ws,
                                       .kind = *hg::SchemaKind::make(std::string(kind)),
                                       .schema_version = {0, 1},
                                       .attrs = std::move(attrs),
                                       .i18n = {},
                                       .created_at = 1700000000,
                                       .created_by = hg::PrincipalId::mint()},
                           registry);
  EXPECT_TRUE(node) << node.error().message();
  auto appended = store.append_node(node.value());  // throws, ending the test, when the node did not build
  EXPECT_TRUE(appended) << appended.error().message();
  return *node;
}

}  // namespace velmora::daemon::engine::testing
