// Request methods and the tools/call path, through serve() as a client
// meets them.
#include <gtest/gtest.h>

#include "client.hpp"
#include "stub_tools.hpp"
#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/methods.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;

// The server has no library, engine or citation runtime: the tools whose
// handlers these tests reach are stubbed.
ToolRouter stubbed_router() {
  // Starts from the full catalogue so that names and schemas stay real. The record type given to
  // each stub keeps argument decoding in front of it: cite_status still refuses an array and
  // answers "not implemented" only for arguments that decode.
  ToolRouter router = tool_router();
  testing::stub_tool<LibraryListArgs>(router, "velmora_library_list");
  testing::stub_tool<EmptyArgs>(router, "cite_status");
  return router;
}

class HandlerTest : public ::testing::Test {
 protected:
  RequestOutcome call(const std::string& method, json params = json()) { return client_.call(method, std::move(params)); }
  // Builds the tools/call parameters. A null arguments value means the member is left out, so this
  // helper cannot send an explicit null. The task flag adds an empty task object, which is enough
  // to ask for task mode.
  RequestOutcome tool(const std::string& name, json arguments = json(), bool task = false) {
    json params = {{"name", name}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    if (task) params["task"] = json::object();
    return call("tools/call", std::move(params));
  }

  // Must stay above client_, which is constructed from it.
  std::shared_ptr<const McpServer> server_ = make_mcp_server({.library_root = "/lib", .router = stubbed_router()});
  testing::Client client_{server_};
};

// Sends a cursor with each method, so the list methods must also tolerate a parameter they have no
// further page for. "Tools/List" is refused like an unknown method, which shows that names are
// matched by case.
TEST_F(HandlerTest, EveryMethodOfTheTable) {
  struct Row {
    const char* method;
    const char* result;  // nullptr when the answer is -32601 with the method as message
  };
  const Row rows[] = {
      {"ping", "{}"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"tasks/list", R"({"tasks":[]})"},
      {"logging/setLevel", nullptr},
      {"prompts/get", nullptr},
      {"resources/read", nullptr},
      {"resources/subscribe", nullptr},
      {"resources/unsubscribe", nullptr},
      {"foo/bar", nullptr},
      {"Tools/List", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    auto r = call(row.method, json{{"cursor", "c"}});
    if (row.result) {
      ASSERT_TRUE(r.has_value());
      // Comparing the dumped text fixes the entire result, including the absence of other members.
      EXPECT_EQ(r->dump(), row.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), plain_error(-32601, row.method));
    }
  }
}

// Only the two handlers that read past a request's parts keep the value of a
// line the loop had to read in full; a notification keeps nothing.
TEST(MethodTable, TheHandlersThatReadMoreKeepTheValue) {
  // tools/call appears twice with opposite results, since the message kind counts as well as the
  // method name.
  struct Row {
    const char* method;
    Message::Kind kind;
    bool kept;
  };
  const Row rows[] = {
      {"tools/call", Message::Kind::Request, true},      {"initialize", Message::Kind::Request, true},
      {"ping", Message::Kind::Request, false},           {"tools/list", Message::Kind::Request, false},
      {"tasks/result", Message::Kind::Request, false},   {"prompts/get", Message::Kind::Request, false},
      {"tools/call", Message::Kind::Notification, false}, {"notifications/cancelled", Message::Kind::Notification, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Only the kind and the method are filled in, so the decision has to rest on these two.
    Message m;
    m.kind = row.kind;
    m.request.method = row.method;
    EXPECT_EQ(keeps_value(m), row.kept);
  }
}

// Sends initialize twice on one connection, with different client names, and expects equal answers
// and no warning. The client asks for protocol version 2024-11-05 and is answered with 2025-11-25,
// so the reply does not echo the requested version.
TEST(HandlerInitialize, AnswersServerInfoAndKeepsTheFirstClient) {
  test_support::ScopedLogCapture capture;
  testing::Client client(make_mcp_server({}), {}, testing::Client::Start::Bare);
  auto first = client.call("initialize", testing::initialize_params("2024-11-05"));
  client.notify("notifications/initialized");
  json second_params = testing::initialize_params();
  second_params["clientInfo"]["name"] = "other";
  auto second = client.call("initialize", second_params);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->dump(),
            R"({"capabilities":{"tasks":{},"tools":{}},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"velmora-mcp","version":"1.0.0"}})");
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(capture->saw(log::Level::Warn, "trying to set peer info, which is already initialized"));

  // What the connection's peer record keeps: the first parameters.
  auto peer = std::make_shared<PeerRecord>();
  (void)handle_initialize(testing::initialize_params("2024-11-05"), RequestContext{1, {}, peer});
  (void)handle_initialize(second_params, RequestContext{2, {}, peer});
  // The handler was called directly with one shared peer record, which makes its content visible
  // here. After the second call it must still hold the first client's name and the version that
  // client asked for.
  EXPECT_EQ(peer->client_params()->at("clientInfo").at("name"), "test-client");
  EXPECT_EQ(peer->client_params()->at("protocolVersion"), "2024-11-05");
}

// Checks the published catalogue as a whole: order, shape, and which tools may run as tasks.
TEST_F(HandlerTest, ToolsListIsSortedAndShaped) {
  auto r = call("tools/list", json{{"cursor", "next"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->contains("nextCursor"));
  const json& tools = (*r)["tools"];
  // Adding or removing a tool means changing this count.
  ASSERT_EQ(tools.size(), 29u);
  std::vector<std::string> with_tasks;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json& t = tools[i];
    SCOPED_TRACE(t["name"].get<std::string>());
    // The first entry has no predecessor to compare with. Strictly less also rules out two tools
    // with the same name.
    if (i) {
      EXPECT_LT(tools[i - 1]["name"].get<std::string>(), t["name"].get<std::string>());
    }
    for (const char* absent : {"title", "annotations", "outputSchema", "icons", "_meta"}) EXPECT_FALSE(t.contains(absent));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    if (t.contains("execution")) {
      EXPECT_EQ(t["execution"], json({{"taskSupport", "optional"}}));
      // Names are collected while walking the sorted list, so the expected list below must be in
      // name order too.
      with_tasks.push_back(t["name"]);
    }
  }
  EXPECT_EQ(with_tasks, (std::vector<std::string>{"cite_add", "cite_sync_zotero", "claim_to_citations",
                                                   "velmora_claim_verify", "velmora_compose",
                                                   "velmora_score_faithfulness"}));
}

// Follows a call through its stages: finding the name, checking task support, decoding the
// arguments, running the handler. The rows answered with -32603 and "not implemented" prove that
// the request got as far as the stub; the others must stop earlier with -32602.
TEST_F(HandlerTest, ToolCallErrorsBeforeAndFromTheHandler) {
  struct Row {
    const char* name;
    const char* tool;
    const char* arguments;  // nullptr: no arguments member
    bool task;
    McpError error;
  };
  const json internal = {{"kind", "engine_internal"}};
  const Row rows[] = {
      {"unknown name", "velmora_nothing", nullptr, false, plain_error(-32602, "tool not found")},
      {"name in another case", "Cite_Status", nullptr, false, plain_error(-32602, "tool not found")},
      {"name with a trailing blank", "cite_status ", nullptr, false, plain_error(-32602, "tool not found")},
      {"missing required field", "velmora_rust_stats", nullptr, false,
       plain_error(-32602, "failed to deserialize parameters: missing field `workspace_root`")},
      {"arguments not an object", "cite_status", "[]", false,
       plain_error(-32602, "failed to deserialize parameters: invalid type: expected an object of arguments, found an array")},
      {"task for a tool without task support", "cite_status", "{}", true,
       plain_error(-32602, "Tool does not support task-based invocation")},
      {"optional-only record without arguments runs the handler", "velmora_library_list", nullptr, false,
       McpError{-32603, "not implemented: velmora_library_list", internal}},
      {"unknown member is ignored", "cite_status", R"({"unexpected": 1})", false,
       McpError{-32603, "not implemented: cite_status", internal}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A null pointer becomes a null json, which tool() turns into a missing arguments member.
    // velmora_library_list without arguments still reaches its stub, so missing arguments decode
    // like an empty object when no field is required.
    auto r = tool(row.tool, row.arguments ? json::parse(row.arguments) : json(), row.task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
}

// Each route decodes the record whose schema it publishes: without
// arguments, a record with required fields stops at the first of them.
TEST_F(HandlerTest, EveryCatalogueToolWithRequiredFieldsStopsAtTheFirst) {
  // Takes the descriptors from a fresh catalogue and sends the calls through the fixture's server.
  // The tools here need no stubs, because decoding fails before their handlers run.
  for (const auto& d : tool_router().descriptors()) {
    SCOPED_TRACE(d.name);
    const auto required = d.input_schema->find("required");
    if (required == d.input_schema->end()) continue;  // would run the handler
    // A tool that only takes task mode would be refused before decoding.
    auto r = tool(d.name, json(), task_support_of(d) == TaskSupport::Required);
    ASSERT_FALSE(r.has_value());
    // The expected field is the first entry of the schema's required list, so the order published
    // there must match the order in which the record is decoded.
    EXPECT_EQ(r.error(), decode_error("missing field `" + required->front().get<std::string>() + "`"));
  }
}

// Covers how a handler's value becomes tool output, and what happens when it cannot be written as
// JSON.
TEST(ToolResult, JsonTextAndSerialisationFailure) {
  auto r = json_tool_result(json::parse(R"({"b": 1, "a": [true, null]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, R"({"a":[true,null],"b":1})");
  // The JSON answer travels as a string inside a text block, so its quotes appear escaped in the
  // outer document.
  EXPECT_EQ(to_json(*r).dump(), R"({"content":[{"text":"{\"a\":[true,null],\"b\":1}","type":"text"}],"isError":false})");
  for (const char* empty : {"[]", "{}"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(json_tool_result(json::parse(empty))->text, empty);
  }
  // The bytes ff fe are not valid UTF-8, which JSON text requires, so writing them must come back
  // as an error.
  auto bad = json_tool_result(json{{"text", std::string("\xff\xfe")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, -32603);
  EXPECT_TRUE(bad.error().message.starts_with("serialize response: "));
  EXPECT_EQ(bad.error().data, json({{"kind", "serialize_failure"}}));
  // The library readers name what they wrote; the writer's text follows.
  auto rows = json_tool_result(std::vector<json>{json("\xff")}, "rows");
  ASSERT_FALSE(rows.has_value());
  // The expected error is built from the same failure, which tests the added prefix and data
  // without fixing the JSON library's wording.
  EXPECT_EQ(rows.error(), serialize_error_to_mcp(common::json_text(json("\xff")).error(), "rows"));
  EXPECT_TRUE(rows.error().message.starts_with("serialize rows: "));
}

TEST(ToolRouterNames, RuleViolationsAreLoggedAndRegisteredAnyway) {
  struct Row {
    const char* name;
    std::size_t problems;
  };
  // The last name holds two bytes outside ASCII and counts as one problem, so problems are not
  // counted per byte. A space or a comma brings a second problem of its own.
  for (const Row& row : {Row{"velmora_register_no_findings", 0}, Row{"a.b-c_D9", 0}, Row{"has space", 2},
                         Row{"", 1}, Row{"-lead", 1}, Row{"tail.", 1}, Row{"a,b", 2}, Row{"caf\xc3\xa9", 1}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tool_name_violations(row.name).size(), row.problems);
  }
  // The letters themselves are allowed, so the one problem comes from the length.
  EXPECT_EQ(tool_name_violations(std::string(129, 'a')).size(), 1u);

  // The capture has to exist before the route is added, or the warning would be missed.
  test_support::ScopedLogCapture capture;
  ToolRouter router;
  Route route;
  route.descriptor.name = "bad name";
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer.
  route.handler = +[](const CallContext&) -> ToolOutcome { return CallToolResult{"ok"}; };
  router.add_route(route);
  // A bad name is reported but not refused: the route can be found under exactly the name it was
  // given.
  EXPECT_NE(router.find("bad name"), nullptr);
  const auto events = capture->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().level, log::Level::Warn);
}

}  // namespace
}  // namespace velmora::daemon::mcp
