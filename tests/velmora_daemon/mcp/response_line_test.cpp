// Response lines composed from written parts must equal what writing the
// whole message as one JSON value gives.
#include <gtest/gtest.h>

#include "velmora_daemon/mcp/methods.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/response_line.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;

// The outcome holds either the result or, through std::unexpected, the error, so one table serves
// both forms of a response.
struct LineRow {
  const char* name;
  json id;
  RequestOutcome outcome;
};

TEST(ResponseLine, EqualsTheWholeMessageWritten) {
  const LineRow rows[] = {
      {"empty result, string id", "p", json::object()},
      {"nested result, integer id", -7, json{{"b", 1}, {"a", json::array({true, nullptr, "\u00e9\n"})}}},
      {"error without data", 3, std::unexpected(plain_error(-32601, "foo/bar"))},
      {"error with data", "x\"y", std::unexpected(kind_error(-32602, "entry k", "library_entry_not_found"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A json object keeps its members sorted by name, so the order in which they are added here
    // does not affect the text. The composed line has to follow that sorted order to match.
    json whole = {{"jsonrpc", "2.0"}, {"id", row.id}};
    if (row.outcome) whole["result"] = *row.outcome;
    else whole["error"] = to_json(row.outcome.error());
    EXPECT_EQ(response_line(row.id, row.outcome), write_json_text(whole).value());
  }
}

TEST(ResponseLine, AnAnswerThatIsNotUtf8BecomesASerialisationError) {
  // The byte ff occurs in no UTF-8 text, so the outcome is a success that cannot be written. The
  // client still gets an answer under id 4, but as an error.
  const json line = json::parse(response_line(4, json{{"text", std::string("\xff")}}));
  EXPECT_EQ(line["id"], 4);
  EXPECT_EQ(line["error"]["code"], -32603);
  EXPECT_TRUE(line["error"]["message"].get<std::string>().starts_with("serialize response: "));
  EXPECT_FALSE(line.contains("result"));
}

TEST(ResponseLine, ToolsListWrittenOnceIsTheListOfTheRouter) {
  auto server = make_mcp_server({});
  const ToolCatalogue& c = catalogue_of(*server);
  json tools = json::array();
  for (const auto& d : tool_router().descriptors()) tools.push_back(to_json(d));
  EXPECT_EQ(c.tools_list, json({{"tools", tools}}));
  EXPECT_EQ(c.tools_list_text, write_json_text(c.tools_list).value());
  // The text written beforehand, put into a line as it is, must give the same bytes as writing the
  // list anew.
  EXPECT_EQ(result_line(1, c.tools_list_text), response_line(1, c.tools_list));
}

}  // namespace
}  // namespace velmora::daemon::mcp
