// Exact-name matching of language-neutral code symbols and their rows.
#include <gtest/gtest.h>

#include "velmora_rust_indexer/code_symbols.hpp"

namespace velmora::rust_indexer {
namespace {

using velmora::hypergraph_core::Node;
using velmora::hypergraph_core::NodeId;
using nlohmann::json;

Node symbol(json attrs) {
  return Node{NodeId::mint(), {}, *velmora::hypergraph_core::SchemaKind::make("velmora.code.symbol"), {1, 0}, std::move(attrs),
              {}, std::string(64, '0'), 0, {}};
}

TEST(CodeSymbols, MatchesExactNamesInStoreOrder) {
  // Two entries are named exactly Foo. The others probe near misses: another case, a trailing
  // space, the number 42, attributes held in an array rather than an object, and an empty name.
  std::vector<Node> nodes = {
      symbol({{"name", "Foo"}, {"lang", "python"}, {"line", "12"}, {"tier", 2}}),
      symbol({{"name", "foo"}}),
      symbol({{"name", "Foo "}}),
      symbol({{"name", 42}}),
      symbol(json::array({"Foo"})),
      symbol({{"name", "Foo"}, {"symbol_id", {{"k", 1}}}, {"file", "a.py"}, {"syntax_type", "class"}}),
      symbol({{"name", ""}}),
      symbol({{"name", "42"}}),
  };
  // The want lists are indexes into nodes. "42" finds entry 7, the string, and not entry 3, the
  // number; an empty name matches just the empty name rather than everything.
  struct Row {
    const char* name;
    std::vector<std::size_t> want;
  } rows[] = {{"Foo", {0, 5}}, {"foo", {1}}, {"", {6}}, {"42", {7}}, {"Bar", {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = match_code_symbols(nodes, row.name);
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, nodes[row.want[i]].id.to_string());
  }

  // Attributes a node lacks come out as null, and the others keep their stored JSON type: line
  // stays the string "12", tier the number 2.
  auto rows_json = common::json_text(match_code_symbols(nodes, "Foo"));
  EXPECT_EQ(rows_json.value(),
            "[{\"file\":null,\"id\":\"" + nodes[0].id.to_string() +
                "\",\"lang\":\"python\",\"line\":\"12\",\"name\":\"Foo\",\"symbol_id\":null,\"syntax_type\":null,"
                "\"tier\":2},"
                "{\"file\":\"a.py\",\"id\":\"" + nodes[5].id.to_string() +
                "\",\"lang\":null,\"line\":null,\"name\":\"Foo\",\"symbol_id\":{\"k\":1},\"syntax_type\":\"class\","
                "\"tier\":null}]");
}

TEST(CodeSymbols, CursorStepsPastEachMatch) {
  std::vector<Node> nodes = {symbol({{"name", "a"}}), symbol({{"name", "b"}}), symbol({{"name", "a"}})};
  // The cursor is left one past each match, so it can be handed straight back: the match at 0
  // gives 1, the one at 2 gives 3, and from there nothing is left.
  std::size_t cursor = 0;
  ASSERT_TRUE(next_code_symbol_match(nodes, &cursor, "a"));
  EXPECT_EQ(cursor, 1u);
  ASSERT_TRUE(next_code_symbol_match(nodes, &cursor, "a"));
  EXPECT_EQ(cursor, 3u);
  EXPECT_FALSE(next_code_symbol_match(nodes, &cursor, "a"));
}

}  // namespace
}  // namespace velmora::rust_indexer
