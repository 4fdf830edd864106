#include <gtest/gtest.h>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/kind_registry.hpp"

namespace hc = velmora::hypergraph_core;
using nlohmann::json;

namespace {

hc::SchemaKind kind(const char* text) { return *hc::SchemaKind::make(text); }

const json kNameSchema = json::parse(R"({
  "type": "object",
  "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
  "required": ["name"]
})");

}  // namespace

TEST(KindRegistryTest, NewRegistryAcceptsEverything) {
  auto reg = hc::kind_registry_new();
  EXPECT_TRUE(reg->open_world);
  for (const auto& attrs : {json::object(), json(5), json::parse(R"({"any":[1,"x"]})"), json()}) {
    EXPECT_TRUE(hc::validate_attrs(reg->node_schemas, kind("x.y"), attrs, reg->open_world));
    EXPECT_TRUE(hc::validate_attrs(reg->edge_schemas, kind("x.y"), attrs, reg->open_world));
  }
}

TEST(KindRegistryTest, ClosedWorldRefusesUnregisteredKinds) {
  hc::KindRegistry reg;
  reg.open_world = false;
  auto r = hc::validate_attrs(reg.node_schemas, kind("x.y"), json::object(), reg.open_world);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), hc::HypergraphError::Kind::UnknownSchemaKind);
  EXPECT_EQ(r.error().message(), "schema kind 'x.y' is not registered and registry is closed-world");

  reg.node_schemas.set(kind("x.y"), kNameSchema);
  EXPECT_TRUE(hc::validate_attrs(reg.node_schemas, kind("x.y"), json::parse(R"({"name":"n"})"), false));
  // Another kind is still unknown once the map is not empty.
  EXPECT_FALSE(hc::validate_attrs(reg.node_schemas, kind("x.z"), json::object(), false));
}

TEST(KindRegistryTest, RegisteredSchemaValidates) {
  hc::KindRegistry reg;
  reg.node_schemas.set(kind("x.y"), kNameSchema);

  EXPECT_TRUE(hc::validate_attrs(reg.node_schemas, kind("x.y"), json::parse(R"({"name":"n","age":3})"), true));

  auto bad = hc::validate_attrs(reg.node_schemas, kind("x.y"), json::parse(R"({"age":"old"})"), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), hc::HypergraphError::Kind::SchemaValidation);
  EXPECT_EQ(bad.error().text(), "x.y");
  const auto& errors = bad.error().validation_errors();
  // Both faults are reported: the missing name and the wrongly typed age.
  auto mentions = [&](const std::string& needle) {
    for (const auto& e : errors)
      if (e.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(mentions("name")) << bad.error().message();
  EXPECT_TRUE(mentions("age")) << bad.error().message();
  EXPECT_EQ(bad.error().message().rfind("schema validation failed for kind 'x.y': [\"", 0), 0u);

  // The node schema does not govern an edge kind of the same name.
  EXPECT_TRUE(hc::validate_attrs(reg.edge_schemas, kind("x.y"), json::parse(R"({"age":"old"})"), true));
}

TEST(KindRegistryTest, BadSchemaFailsAtEachValidation) {
  hc::KindRegistry reg;
  reg.node_schemas.set(kind("x.y"), json::parse(R"({"type": 5})"));
  for (int i = 0; i < 2; ++i) {
    auto r = hc::validate_attrs(reg.node_schemas, kind("x.y"), json::object(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), hc::HypergraphError::Kind::SchemaCompile);
    EXPECT_EQ(r.error().message().rfind("failed to compile JSON Schema for kind 'x.y': ", 0), 0u);
  }
  // A remote reference is never fetched.
  reg.node_schemas.set(kind("x.r"), json::parse(R"({"$ref": "http://127.0.0.1:1/schema.json"})"));
  auto remote = hc::validate_attrs(reg.node_schemas, kind("x.r"), json::object(), true);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind(), hc::HypergraphError::Kind::SchemaCompile);
}

TEST(KindRegistryTest, ConstructorsValidateBeforeBuilding) {
  hc::KindRegistry reg;
  reg.node_schemas.set(kind("x.y"), kNameSchema);
  auto node = hc::node_new({.workspace_id = hc::WorkspaceId::mint(),
                            .kind = kind("x.y"),
                            .schema_version = {0, 1},
                            .attrs = json::object(),
                            .created_by = hc::PrincipalId::mint()},
                           reg);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().kind(), hc::HypergraphError::Kind::SchemaValidation);

  reg.open_world = false;
  auto edge = hc::edge_new({.workspace_id = hc::WorkspaceId::mint(),
                            .kind = kind("x.y"),
                            .schema_version = {0, 1},
                            .source = hc::NodeId::mint(),
                            .attrs = json::object(),
                            .created_by = hc::PrincipalId::mint()},
                           reg);
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().kind(), hc::HypergraphError::Kind::UnknownSchemaKind);
}
