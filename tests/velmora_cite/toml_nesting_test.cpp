// Entry files, config.toml and secrets.toml share one TOML reader; nesting
// past the limit is its TomlParse error, and no deeper tree is handed on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "velmora_cite/config.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/internal/toml_tree.hpp"
#include "velmora_cite/secrets.hpp"
#include "velmora_common/json_read.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::cite {
namespace {

using internal::TomlNode;
constexpr std::size_t kLimit = common::kMaxNestingDepth;
// n segments: "a.a.a"
std::string dotted(std::size_t n) { return n == 0 ? std::string() : "a" + repeat(".a", n - 1); }

// Each makes a document whose deepest node sits at `depth` (the root is 1).
struct Shape {
  const char* name;
  // Depth counts tables and arrays, not the scalar at the end: for the dotted key, depth 3 gives
  // a.a.a = 1, with the root at 1, a at 2 and a.a at 3. Some makers subtract 2 from the unsigned
  // depth, so it should be at least 3.
  std::string (*make)(std::size_t depth);
};
// The subtractions make up for levels the syntax adds itself. In [[a.a]] the last segment is an
// array holding a table, two levels, so dotted(d - 2) ends at d. For d = 128 the header-then-key
// shape gets 64 tables from the header, at 2 to 65, and 63 more from its 64-segment key, ending at
// 128.
const Shape kShapes[] = {
    {"dotted key", [](std::size_t d) { return dotted(d) + " = 1\n"; }},
    {"quoted dotted key", [](std::size_t d) { return "\"q\"" + repeat(".'q'", d - 1) + " = 1\n"; }},
    {"table header", [](std::size_t d) { return "[" + dotted(d - 1) + "]\nx = 1\n"; }},
    {"array-of-tables header", [](std::size_t d) { return "[[" + dotted(d - 2) + "]]\nx = 1\n"; }},
    {"header then dotted key",
     [](std::size_t d) { return "[" + dotted(d / 2) + "]\n" + dotted(d - d / 2) + " = 1\n"; }},
    {"arrays", [](std::size_t d) { return "x = " + repeat("[", d - 1) + repeat("]", d - 1) + "\n"; }},
    {"inline tables", [](std::size_t d) { return "x = " + repeat("{a = ", d - 1) + "1" + repeat("}", d - 1) + "\n"; }},
    {"dotted key in an inline table", [](std::size_t d) { return "x = {" + dotted(d - 1) + " = 1}\n"; }},
    {"dotted key in an array of inline tables",
     [](std::size_t d) { return "x = [1, {" + dotted(d - 2) + " = 1}]\n"; }},
};

// Walks the tree with its own stack instead of recursing, so depth costs heap and not call stack.
// Only arrays and tables are queued, because a scalar adds no level in the way the shapes count.
std::size_t depth_of(const TomlNode& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const TomlNode*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (const auto& i : n->items)
      if (i.type == TomlNode::Type::Array || i.type == TomlNode::Type::Table) todo.emplace_back(&i, d + 1);
    for (const auto& [k, m] : n->members)
      if (m.type == TomlNode::Type::Array || m.type == TomlNode::Type::Table) todo.emplace_back(&m, d + 1);
  }
  return deepest;
}

// Measuring the tree at the limit proves that each maker really reaches the depth it was asked
// for, so the document that fails is just one level too deep.
TEST(TomlNesting, EveryShapeReadsAtTheLimitAndFailsOnePast) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    auto at = internal::parse_toml(shape.make(kLimit));
    ASSERT_TRUE(at) << at.error().description;
    EXPECT_EQ(depth_of(*at), kLimit);
    auto past = internal::parse_toml(shape.make(kLimit + 1));
    ASSERT_FALSE(past);
    // The expected text spells out 128 and does not follow kLimit, so a new limit needs this
    // string changed as well.
    EXPECT_EQ(past.error().description, "nesting deeper than 128 levels");
  }
}

TEST(TomlNesting, EveryReaderRefusesTenHundredAndThousandTimesPastTheLimit) {
  testing::TempDir dir;
  const auto secrets_path = dir.path() / "secrets.toml";
  for (const auto& shape : kShapes) {
    // These give depths of 1280, 12800 and 128000, where code that recursed once per level could
    // run out of stack instead of returning an error.
    for (std::size_t times : {10, 100, 1000}) {
      SCOPED_TRACE(std::string(shape.name) + " x" + std::to_string(times));
      const std::string text = shape.make(kLimit * times);

      auto tree = internal::parse_toml(text);
      ASSERT_FALSE(tree);

      // The text and the path are separate arguments: the document comes from memory, and the path
      // is there to be named in the message.
      auto entry = entry_from_toml(text, "/lib/entries/x.toml");
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().kind(), CiteError::Kind::TomlParse);
      EXPECT_TRUE(entry.error().message().starts_with("TOML parse error in /lib/entries/x.toml: "))
          << entry.error().message();

      auto config = parse_global_config(text, "/c/config.toml");
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().kind(), CiteError::Kind::TomlParse);
      EXPECT_TRUE(config.error().message().starts_with("TOML parse error in /c/config.toml: "))
          << config.error().message();

      // This reader takes a path instead of text, so the document has to be on disk. One file
      // serves every round, because write_file truncates what the last round left.
      testing::write_file(secrets_path, text);
      ::chmod(secrets_path.c_str(), 0600);
      auto secrets = resolve_zotero_credentials(secrets_path);
      ASSERT_FALSE(secrets);
      EXPECT_EQ(secrets.error().kind(), CiteError::Kind::TomlParse) << secrets.error().message();
    }
  }
}

// What the guard before the parser must not mistake for nesting.
TEST(TomlNesting, DotsAndBracketsThatAreNotNestingStillRead) {
  // 400 repeats is well past 128, so a guard that counted these dots or brackets as levels would
  // refuse the document. The 100-segment key under [z] does nest, but only to 101: the root, z and
  // 99 tables.
  const std::string many = repeat("1.5, ", 400);
  const std::pair<const char*, std::string> rows[] = {
      {"floats in an array", "x = [" + many + "2.5]\n"},
      {"a multi-line array of floats", "x = [\n" + repeat("  1.25,\n", 400) + "]\ny = 2\n"},
      {"dots in strings", "x = \"" + repeat("a.", 400) + "\"\ny = '" + repeat("[{.", 400) + "'\n"},
      {"dots in a multi-line string", "x = \"\"\"\n" + repeat("a.b.[c]\n", 400) + "\"\"\"\ny = 1\n"},
      {"dots in a comment", "# " + repeat("a.", 400) + "\nx = 1 # " + repeat("[.", 400) + "\n"},
      {"dotted keys in a quoted segment", "\"" + repeat("a.", 400) + "\" = 1\n"},
      {"many headers, each shallow", repeat("[t.u]\nx = 1.5\n[[v.w]]\ny = 2.5\n", 1) + "[z]\n" + dotted(100) + " = 1\n"},
      {"dates and times", "d = 2024-05-01T09:30:00.250Z\nt = 07:32:00.999\n"},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    auto got = internal::parse_toml(text);
    EXPECT_TRUE(got) << got.error().description;
  }
}

}  // namespace
}  // namespace velmora::cite
