// The writer every tool answer goes through: records by their own overload,
// JSON values as nlohmann writes them, lists of either, and the first
// failure kept.
#include <gtest/gtest.h>

#include <limits>

#include "velmora_common/json_out.hpp"

namespace velmora::common {
namespace {

using nlohmann::json;

struct Row {
  std::string name;
  float score = 0;
};

void write_json(JsonOut& out, const Row& r) {
  out.begin_object().key("name").str(r.name).key("score").f32(r.score).end_object();
}

TEST(JsonText, ValuesAreWrittenAsTheJsonLibraryWritesThem) {
  const char* texts[] = {R"({"b":1,"a":[true,null,-2,0.5,"\u0001\"x"]})", "[]", "{}", "18446744073709551615",
                         R"("é\n")", "1e+300"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const json value = json::parse(text);
    EXPECT_EQ(json_text(value).value(), value.dump());
  }
}

TEST(JsonText, RecordsKeepTheirOrderInsideLists) {
  const std::vector<Row> rows = {{"z", 0.1f}, {"a", std::numeric_limits<float>::quiet_NaN()}};
  EXPECT_EQ(json_text(rows).value(), R"([{"name":"z","score":0.1},{"name":"a","score":null}])");
  EXPECT_EQ(json_text(std::vector<std::vector<Row>>{{}, {{"q", 2}}}).value(), R"([[],[{"name":"q","score":2}]])");
  EXPECT_EQ(json_text(std::vector<json>{json::object(), json(1)}).value(), "[{},1]");
}

// A string that is not UTF-8 fails the whole text with the JSON library's
// own message, wherever it sits; the first failure is the one reported.
TEST(JsonText, TheFirstWriterFailureIsTheText) {
  std::string library_message;
  try {
    (void)json("\xff").dump();
  } catch (const json::exception& e) {
    library_message = e.what();
  }
  ASSERT_FALSE(library_message.empty());
  struct Case {
    const char* name;
    JsonText text;
  };
  const Case cases[] = {
      {"a value", json_text(json{{"k", "\xff"}})},
      {"a record's string", json_text(std::vector<Row>{{"ok", 0}, {"\xff", 0}})},
      {"a value inside a list", json_text(std::vector<json>{json(1), json("\xff")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.has_value());
    EXPECT_EQ(c.text.error(), library_message);
  }
  JsonOut out;
  out.begin_array().str("\xff").str("\xfe\xfe").end_array();
  EXPECT_EQ(std::move(out).finish().error(), library_message);
}

}  // namespace
}  // namespace velmora::common
