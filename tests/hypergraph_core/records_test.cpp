#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"

namespace hc = velmora::hypergraph_core;
using velmora::common::UlidDecodeError;

TEST(SchemaKindTest, AcceptsAndRefuses) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"a.b", true},      {"a..b", true}, {"a.b.", true}, {"Ab.Cd", true}, {"x y.z", true},
      {"velmora.claim.assertion", true},  {"", false},    {"ab", false},   {".a", false},
      {"a.", false},      {"ab.", false}, {".", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto k = hc::SchemaKind::make(row.text);
    ASSERT_EQ(k.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(k->str(), row.text);
    } else {
      EXPECT_EQ(k.error().kind(), hc::HypergraphError::Kind::MalformedSchemaKind);
      EXPECT_EQ(k.error().text(), row.text);
    }
  }
  EXPECT_EQ(hc::SchemaKind::make("ab.").error().message(),
            "schema kind 'ab.' is malformed; expected 'namespace.local-name'");
  EXPECT_NE(*hc::SchemaKind::make("Ab.Cd"), *hc::SchemaKind::make("ab.cd"));
  EXPECT_EQ(hc::SchemaKind::make("a\"b.c")->debug(), "SchemaKind(\"a\\\"b.c\")");
}

TEST(IdentifierTest, ParseTable) {
  struct Row {
    std::string name, text;
    std::optional<UlidDecodeError> error;
  };
  const Row rows[] = {
      {"upper", "01ARZ3NDEKTSV4RRFFQ69G5FAV", std::nullopt},
      {"lower", "01arz3ndektsv4rrffq69g5fav", std::nullopt},
      {"25 chars", "01ARZ3NDEKTSV4RRFFQ69G5FA", UlidDecodeError::InvalidLength},
      {"27 chars", "01ARZ3NDEKTSV4RRFFQ69G5FAVX", UlidDecodeError::InvalidLength},
      {"empty", "", UlidDecodeError::InvalidLength},
      {"contains U", "01ARZ3NDEKTSV4RRFFQ69G5FAU", UlidDecodeError::InvalidChar},
      {"contains I", "I1ARZ3NDEKTSV4RRFFQ69G5FAV", UlidDecodeError::InvalidChar},
      {"contains l", "l1ARZ3NDEKTSV4RRFFQ69G5FAV", UlidDecodeError::InvalidChar},
      {"contains O", "O1ARZ3NDEKTSV4RRFFQ69G5FAV", UlidDecodeError::InvalidChar},
      {"leading blank", " 1ARZ3NDEKTSV4RRFFQ69G5FAV", UlidDecodeError::InvalidChar},
      // 13 two-byte characters are 26 bytes: a character error, not length.
      {"13 x e-acute", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       UlidDecodeError::InvalidChar},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto id = hc::NodeId::parse(row.text);
    if (!row.error) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(id->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error(), *row.error);
    }
  }
  EXPECT_EQ(hc::HypergraphError::invalid_ulid(UlidDecodeError::InvalidLength).message(),
            "invalid ULID: invalid length");
  EXPECT_EQ(hc::HypergraphError::invalid_ulid(UlidDecodeError::InvalidChar).message(),
            "invalid ULID: invalid character");
}

TEST(IdentifierTest, FirstCharacterAboveSevenLosesTopBits) {
  auto eight = hc::EdgeId::parse("8ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  auto zero = hc::EdgeId::parse("0ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(eight && zero);
  EXPECT_EQ(*eight, *zero);
  EXPECT_EQ(eight->to_string(), "0ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(IdentifierTest, MintedIdsRoundTripAndKeyMaps) {
  std::unordered_set<hc::NodeId> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = hc::NodeId::mint();
    auto text = id.to_string();
    ASSERT_EQ(text.size(), 26u);
    EXPECT_LE(text[0], '7');
    EXPECT_EQ(*hc::NodeId::parse(text), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);

  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = 0xFF;
  auto from = hc::NodeId::from_bytes(bytes);
  EXPECT_EQ(from.value(), (hc::u128{1} << 120) | 0xFF);
}

TEST(SchemaVersionTest, JsonAndTextForms) {
  EXPECT_EQ((hc::SchemaVersion{0, 1}.to_json().dump()), R"({"major":0,"minor":1})");
  EXPECT_EQ((hc::SchemaVersion{0, 1}.to_text()), "0.1");
  EXPECT_EQ((hc::SchemaVersion{12, 3}.to_text()), "12.3");
  EXPECT_EQ((hc::SchemaVersion{4294967295u, 0}.to_text()), "4294967295.0");
}

TEST(HypergraphErrorTest, MessagesDebugFormsAndSources) {
  using E = hc::HypergraphError;
  struct Row {
    std::string name;
    E error;
    std::string message, debug;
    std::optional<std::string> source;
  };
  const Row rows[] = {
      {"unknown kind", E::unknown_schema_kind("x.y"),
       "schema kind 'x.y' is not registered and registry is closed-world", R"(UnknownSchemaKind(SchemaKind("x.y")))",
       std::nullopt},
      {"compile", E::schema_compile("x.y", "bad"), "failed to compile JSON Schema for kind 'x.y': bad",
       R"(SchemaCompile { kind: SchemaKind("x.y"), message: "bad" })", std::nullopt},
      {"validation two", E::schema_validation("x.y", {"a", "b"}), R"(schema validation failed for kind 'x.y': ["a", "b"])",
       R"(SchemaValidation { kind: SchemaKind("x.y"), errors: ["a", "b"] })", std::nullopt},
      {"validation quote", E::schema_validation("x.y", {"say \"hi\"\n\\"}),
       R"(schema validation failed for kind 'x.y': ["say \"hi\"\n\\"])",
       R"(SchemaValidation { kind: SchemaKind("x.y"), errors: ["say \"hi\"\n\\"] })", std::nullopt},
      {"validation control", E::schema_validation("x.y", {std::string("a\x01\t", 3)}),
       R"(schema validation failed for kind 'x.y': ["a\u{1}\t"])",
       R"(SchemaValidation { kind: SchemaKind("x.y"), errors: ["a\u{1}\t"] })", std::nullopt},
      {"validation empty", E::schema_validation("x.y", {}), "schema validation failed for kind 'x.y': []",
       R"(SchemaValidation { kind: SchemaKind("x.y"), errors: [] })", std::nullopt},
      {"ulid", E::invalid_ulid(UlidDecodeError::InvalidChar), "invalid ULID: invalid character",
       "InvalidUlid(InvalidChar)", "invalid character"},
      {"append", E::append_only_violation("UNIQUE constraint failed: nodes.id"),
       "append-only invariant violated: UNIQUE constraint failed: nodes.id",
       R"(AppendOnlyViolation("UNIQUE constraint failed: nodes.id"))", std::nullopt},
      {"storage", E::storage("database is locked"), "storage error: database is locked",
       R"(Storage("database is locked"))", std::nullopt},
      {"json", E::json("syntax error"), "json error: syntax error", R"(Json("syntax error"))", "syntax error"},
      {"malformed", E::malformed_schema_kind("ab"),
       "schema kind 'ab' is malformed; expected 'namespace.local-name'", R"(MalformedSchemaKind("ab"))", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.source(), row.source);
  }
}
