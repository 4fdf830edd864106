// update_status and report_feedback through the tool route, against a fake
// release channel and a fake cloud API on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/background/fake_cloud.hpp"
#include "velmora_platform/testing_env.hpp"
#include "velmora_update/build_info.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
using background::fakes::FakeCloud;
using background::fakes::Reply;
using test_support::ScopedLogCapture;
using Opt = std::optional<std::string>;

// The network failure test searches each error message for this text, so it must stay something no
// expected message contains. The test of the posted request expects it in the Authorization header
// instead.
constexpr const char* kKey = "sk-feedback-secret";

// googletest builds a new fixture object for each test, so the environment guard, the fake cloud
// and the server do not carry over from one test to the next, but rows looped over inside one test
// share them. Members are destroyed in reverse order, so env_ goes last.
class ServiceTools : public ::testing::Test {
 protected:
  // Goes through call_tool_route and not straight to a handler, so argument decoding is tested
  // along with the tool. The default stop token has no stop state and cannot be cancelled; the
  // cancellation test passes a real one.
  ToolOutcome call(const std::string& tool, json arguments = json::object(), std::stop_token stop = {}) {
    CallContext ctx{server_, RequestContext{1, std::move(stop), nullptr}, tool, ToolArguments{std::move(arguments), {}},
                    false};
    return call_tool_route(ctx);
  }
  // Returns the fields of a complete request. There is no context member; a test that wants one
  // adds it to the returned object.
  static json feedback_args(std::string kind = "bug") {
    return {{"kind", std::move(kind)}, {"title", "Crash"}, {"body", "It fell over."}};
  }

  velmora::testing::ScopedEnv env_;
  FakeCloud cloud_;
  std::shared_ptr<const McpServer> server_ = make_mcp_server({.library_root = "/lib"});
};

// The triple is the key of the single target, so passing another one yields a well-formed manifest
// with nothing in it for this machine. Hash and size need not match a real tarball, because
// update_status is expected to fetch latest.json and nothing else.
std::string manifest(const std::string& version, const std::string& triple = "x86_64-unknown-linux-gnu") {
  return json{{"version", version},
              {"git_sha", "abc"},
              {"targets", {{triple, {{"tarball", "r.tar.gz"}, {"sig", "r.sig"}, {"sha256", "00"}, {"size", 1}}}}}}
      .dump();
}

// A failed check is not a tool error: the call succeeds with latest_version null and
// update_available false, and the cause shows only in a DEBUG line.
TEST_F(ServiceTools, UpdateStatusReportsWhatTheChannelOffers) {
  struct Row {
    const char* name;
    std::optional<Reply> manifest;  // absent: nothing listens
    Opt mode;
    std::string latest;  // JSON text of latest_version
    const char* mode_text;
    const char* debug;  // the DEBUG line the handler (or the check) logs
  };
  // An unknown mode ("sometimes") counts as apply, as does none at all, and "OFF" is accepted as
  // off. The leading v of v0.2.0 is dropped from the answer. A manifest without this machine's
  // triple is logged as a failed check, while 0.1.2, the version running, is logged as up to date;
  // both answer null.
  const Row rows[] = {
      {"unreachable channel", std::nullopt, std::nullopt, "null", "apply", "update status: check_for_update failed"},
      {"404 for latest.json", Reply{.status = 404}, std::nullopt, "null", "apply",
       "update status: check_for_update failed"},
      {"newer release", Reply{.body = manifest("0.2.0")}, "sometimes", R"("0.2.0")", "apply", nullptr},
      {"newer release with a v", Reply{.body = manifest("v0.2.0")}, "check", R"("0.2.0")", "check", nullptr},
      {"newer release for another triple", Reply{.body = manifest("0.2.0", "x86_64-pc-windows-gnu")}, std::nullopt,
       "null", "apply", "update status: check_for_update failed"},
      {"the running release", Reply{.body = manifest("0.1.2")}, "OFF", "null", "off", "already up-to-date"},
      {"manifest that does not decode", Reply{.body = "not json"}, std::nullopt, "null", "apply",
       "update status: check_for_update failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A channel per row starts with an empty request list, so the count of one below needs no
    // offset.
    FakeCloud channel;
    if (row.manifest) channel.route("/latest.json", *row.manifest);
    env_.set("VELMORA_UPDATE_URL", row.manifest ? channel.base() : test_support::closed_loopback_base())
        .put("VELMORA_AUTO_UPDATE", row.mode);
    // Capture starts just before the call, so the count of exactly one line covers this row's call
    // alone.
    ScopedLogCapture logs;
    auto r = call("update_status", json{{"unexpected", 1}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Derived from the expected version, so a row cannot contradict itself: the quoted text
    // "0.2.0" gives true, the bare null gives false.
    const bool available = row.latest != "null";
    // Compared as one string, so the order of the members and the absence of further ones are
    // fixed too. row.latest brings its own quotes, which is why none are written around it, unlike
    // the mode.
    EXPECT_EQ(r->text, R"({"current_version":"0.1.2","latest_version":)" + row.latest + R"(,"update_available":)" +
                           (available ? "true" : "false") + R"(,"mode":")" + row.mode_text +
                           R"(","target_triple":"x86_64-unknown-linux-gnu"})");
    if (row.manifest) {
      ASSERT_EQ(channel.seen().size(), 1u);  // the mode never stops the check, and nothing is downloaded
      EXPECT_EQ(channel.seen()[0].target, "/latest.json");
    }
    // Rows that offer a release leave debug null and say nothing about the log.
    if (row.debug) {
      EXPECT_EQ(logs->matching(log::Level::Debug, row.debug).size(), 1u);
    }
  }
}

// The first row is wrong in both ways and must get the key error, which shows the order. A key
// that is not valid UTF-8 gets the same answer as no key.
TEST_F(ServiceTools, FeedbackChecksKeyBeforeKind) {
  struct Row {
    const char* name;
    Opt key;
    std::string kind;
    McpError want;
  };
  // The kind has to match a listed word exactly: neither another case nor a trailing blank is
  // forgiven. The value comes back unchanged in message and data, so "bug " keeps its blank before
  // the semicolon.
  const Row rows[] = {
      {"no key and a bad kind", std::nullopt, "nope",
       McpError{-32602, "VELMORA_API_KEY is not set; configure your API key to submit feedback",
                json{{"kind", "feedback_no_api_key"}}}},
      {"key not UTF-8", "k\xFF", "bug",
       McpError{-32602, "VELMORA_API_KEY is not set; configure your API key to submit feedback",
                json{{"kind", "feedback_no_api_key"}}}},
      {"kind in another case", kKey, "Bug",
       McpError{-32602, "invalid kind Bug; must be one of: bug, issue, feature, suggestion",
                json{{"kind", "feedback_invalid_kind"}, {"supplied", "Bug"}}}},
      {"kind with a blank", kKey, "bug ",
       McpError{-32602, "invalid kind bug ; must be one of: bug, issue, feature, suggestion",
                json{{"kind", "feedback_invalid_kind"}, {"supplied", "bug "}}}},
  };
  // A working address is set although no request is expected: a call that slipped past the checks
  // would reach the fake cloud and be caught by the check after the loop.
  env_.set("VELMORA_API_URL", cloud_.base());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.put("VELMORA_API_KEY", row.key);
    auto r = call("report_feedback", feedback_args(row.kind));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want);
  }
  EXPECT_TRUE(cloud_.seen().empty());
}

// The daemon supplies arch, os and velmora_version, and a context object is laid over them: a
// given os of plan9 replaces linux, and zeta is added. A context that is not an object is left out
// without an error. Expected bodies list their keys alphabetically, the order in which
// nlohmann::json's default object type dumps them.
TEST_F(ServiceTools, FeedbackPostsTheRequestWithMergedContext) {
  struct Row {
    const char* name;
    json context;  // null: left out
    std::string kind;
    std::string posted_context;
  };
  const Row rows[] = {
      {"no context", nullptr, "bug", R"({"arch":"x86_64","os":"linux","velmora_version":"0.1.2"})"},
      {"caller keys win", json{{"os", "plan9"}, {"zeta", {1, 2}}}, "issue",
       R"({"arch":"x86_64","os":"plan9","velmora_version":"0.1.2","zeta":[1,2]})"},
      {"an array is dropped", json::array({1}), "feature",
       R"({"arch":"x86_64","os":"linux","velmora_version":"0.1.2"})"},
      {"a string is dropped", "ctx", "suggestion", R"({"arch":"x86_64","os":"linux","velmora_version":"0.1.2"})"},
  };
  cloud_.answer({.status = 201, .body = R"({"id":"fb_1","status":"open"})"});
  env_.set("VELMORA_API_URL", cloud_.base() + "//").set("VELMORA_API_KEY", kKey);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json args = feedback_args(row.kind);
    if (!row.context.is_null()) args["context"] = row.context;
    // The fake cloud keeps its list across rows, so each row measures from the count it found.
    // Exactly one more request shows that a successful post is not repeated.
    const std::size_t before = cloud_.seen().size();
    auto r = call("report_feedback", args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, R"({"id":"fb_1","status":"open"})");
    // Keeps the list alive for req, which refers to its last element.
    auto seen = cloud_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& req = seen.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/feedback");  // every trailing "/" of the base removed
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "velmora-daemon/0.1.2 (+" + std::string(update::project_page()) + ")");
    EXPECT_EQ(req.body, R"({"body":"It fell over.","context":)" + row.posted_context + R"(,"kind":")" + row.kind +
                            R"(","title":"Crash"})");
  }
}

TEST_F(ServiceTools, FeedbackRepliesAndTheirErrors) {
  // The change from a to b at 150 makes the cut visible: the expected 200 characters are 150 a and
  // 50 b.
  const std::string long_body = std::string(150, 'a') + std::string(150, 'b');
  // 300 two-byte characters: the excerpt counts characters, not bytes.
  std::string wide;
  // Each turn adds one character of two bytes, 600 bytes in all. An excerpt of 200 characters is
  // therefore substr(0, 400); a cut at 200 bytes would keep just 100 characters.
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  struct Row {
    const char* name;
    Reply reply;
    std::optional<std::string> receipt;  // else the error below
    McpError error = {};
  };
  // The 200 and 202 replies are parsed and reduced to known members: x is dropped, a numeric id
  // becomes an empty string, a null github_url is left out, and an array still yields a receipt
  // with empty fields. Text that does not parse, an empty body included, is an error. A 401 is put
  // down to the caller's key (-32602) whatever its body says; the 5xx replies carry http_status
  // and an excerpt of the body (-32603).
  const Row rows[] = {
      {"receipt with a tracking link",
       Reply{.status = 200, .body = R"({"id":"fb_9","status":"open","github_url":"https://gh/i/9","x":1})"},
       R"({"github_url":"https://gh/i/9","id":"fb_9","status":"open"})"},
      {"members of other types", Reply{.status = 200, .body = R"({"id":5,"status":"queued","github_url":null})"},
       R"({"id":"","status":"queued"})"},
      {"a reply that is no object", Reply{.status = 202, .body = "[1,2]"}, R"({"id":"","status":""})"},
      {"200 that is not JSON", Reply{.status = 200, .body = "<html>ok</html>", .content_type = "text/html"},
       std::nullopt, McpError{-32603, "", json{{"kind", "feedback_parse"}}}},
      {"204 without a body", Reply{.status = 204}, std::nullopt,
       McpError{-32603, "", json{{"kind", "feedback_parse"}}}},
      {"401 whatever the body", Reply{.status = 401, .body = R"({"id":"x","status":"ok"})"}, std::nullopt,
       McpError{-32602, "401 Unauthorised: check that VELMORA_API_KEY is correct",
                json{{"kind", "feedback_unauthorised"}}}},
      {"500 with a 300-character body", Reply{.status = 500, .body = long_body, .content_type = "text/plain"},
       std::nullopt,
       McpError{-32603, "server returned 500 Internal Server Error: " + long_body.substr(0, 200),
                json{{"http_status", 500}, {"kind", "feedback_server_error"}}}},
      {"503 with multi-byte text", Reply{.status = 503, .body = wide, .content_type = "text/plain; charset=utf-8"},
       std::nullopt,
       McpError{-32603, "server returned 503 Service Unavailable: " + wide.substr(0, 400),
                json{{"http_status", 503}, {"kind", "feedback_server_error"}}}},
      {"status without a reason phrase", Reply{.status = 599, .body = "later"}, std::nullopt,
       McpError{-32603, "server returned 599 <unknown status code>: later",
                json{{"http_status", 599}, {"kind", "feedback_server_error"}}}},
  };
  env_.set("VELMORA_API_URL", cloud_.base()).set("VELMORA_API_KEY", kKey);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud_.answer(row.reply);
    auto r = call("report_feedback", feedback_args());
    if (row.receipt) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->text, *row.receipt);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, row.error.code);
    EXPECT_EQ(r.error().data, row.error.data);
    // An empty message in a row stands for a parse failure: only the fixed prefix is compared, and
    // what follows it is left open.
    if (row.error.message.empty())
      EXPECT_TRUE(r.error().message.starts_with("parse feedback response: "));
    else
      EXPECT_EQ(r.error().message, row.error.message);
  }
}

// A reply whose body breaks off after its head is classified by its status;
// only a body that had to be read fails on it.
TEST_F(ServiceTools, FeedbackRepliesWhoseBodyBreaksOff) {
  struct Row {
    const char* name;
    std::string status_line;
    McpError error;
  };
  // The 500 row still reports its status: just the excerpt gives way to a fixed text, and
  // http_status stays in the data.
  const Row rows[] = {
      {"200", "200 OK", McpError{-32603, "parse feedback response: *", json{{"kind", "feedback_parse"}}}},
      {"401", "401 Unauthorized",
       McpError{-32602, "401 Unauthorised: check that VELMORA_API_KEY is correct",
                json{{"kind", "feedback_unauthorised"}}}},
      {"500", "500 Internal Server Error",
       McpError{-32603, "server returned 500 Internal Server Error: <unreadable body>",
                json{{"http_status", 500}, {"kind", "feedback_server_error"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LoopbackHttpServer service(test_support::raw_reply(test_support::short_body_reply(row.status_line)));
    env_.set("VELMORA_API_URL", service.base()).set("VELMORA_API_KEY", kKey);
    auto r = call("report_feedback", feedback_args());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, row.error.code);
    EXPECT_EQ(r.error().data, row.error.data);
    // A trailing * marks the row's message as a prefix: size() - 1 cuts the star off, and the rest
    // must open the real message.
    if (row.error.message.ends_with("*"))
      EXPECT_TRUE(r.error().message.starts_with(row.error.message.substr(0, row.error.message.size() - 1)))
          << r.error().message;
    else
      EXPECT_EQ(r.error().message, row.error.message);
    // A body that breaks off must not lead to a second attempt, which could file the same feedback
    // twice.
    EXPECT_EQ(service.connections(), 1u);
  }
}

TEST_F(ServiceTools, FeedbackNetworkFailuresNameTheirCauseButNeverTheKey) {
  struct Row {
    const char* name;
    std::string base;
    Opt key;
    std::string message;  // the exact message, or its start when it ends with "*"
  };
  // The first row is refused because its host is not this machine; other tests send the key over
  // plain http to a loopback address and succeed. Its message is compared in full, while the other
  // two rows fix just the prefix.
  const Row rows[] = {
      {"key refused over plain http to another host", "http://192.0.2.1/", kKey,
       "feedback request failed: refusing to send the secret header Authorization over plain http to 192.0.2.1"},
      {"nothing listens", test_support::closed_loopback_base(), kKey, "feedback request failed: *"},
      {"empty base", "", kKey, "feedback request failed: *"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.set("VELMORA_API_URL", row.base).put("VELMORA_API_KEY", row.key);
    auto r = call("report_feedback", feedback_args());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -32603);
    EXPECT_EQ(r.error().data, json({{"kind", "feedback_network"}}));
    if (row.message.ends_with("*"))
      EXPECT_TRUE(r.error().message.starts_with(row.message.substr(0, row.message.size() - 1)));
    else
      EXPECT_EQ(r.error().message, row.message);
    // Needed above all for the rows that compare a prefix, where the rest of the message is
    // otherwise unchecked.
    EXPECT_EQ(r.error().message.find(kKey), std::string::npos);
  }
}

// An empty key counts as set: the call goes out with it, whereas an unset one is refused before
// any request.
TEST_F(ServiceTools, FeedbackSendsAnEmptyKeyAsItIs) {
  cloud_.answer({.status = 200, .body = R"({"id":"a","status":"b"})"});
  env_.set("VELMORA_API_URL", cloud_.base()).set("VELMORA_API_KEY", "");
  auto r = call("report_feedback", feedback_args());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(cloud_.seen().size(), 1u);
  auto auth = cloud_.seen()[0].header("Authorization");
  ASSERT_TRUE(auth.has_value());
  // No blank after Bearer is demanded: with an empty key it would be trailing whitespace, which
  // HTTP parsers may strip from a header value.
  EXPECT_TRUE(auth->starts_with("Bearer"));
}

// The order of the steps matters. The wait makes sure the request has arrived before the stop, so
// a call in flight is what gets cancelled, and the join has to return while the reply is still
// held.
TEST_F(ServiceTools, CancelledFeedbackCallEndsWhileTheReplyIsDelayed) {
  cloud_.answer({.status = 200, .body = R"({"id":"late","status":"open"})", .hold = true});
  env_.set("VELMORA_API_URL", cloud_.base()).set("VELMORA_API_KEY", kKey);
  std::stop_source stop;
  // Only a starting value, overwritten by the thread. It is read after join(), which makes the
  // thread's write visible here.
  ToolOutcome r = std::unexpected(McpError{});
  std::thread caller([&] { r = call("report_feedback", feedback_args(), stop.get_token()); });
  ASSERT_EQ(cloud_.wait_for(1).size(), 1u);
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(r.has_value());
  // A cancelled call is reported under the same kind as a network failure.
  EXPECT_EQ(r.error().data, json({{"kind", "feedback_network"}}));
  // Comes after the checks, so the call cannot have ended by receiving the reply.
  cloud_.release();
}

TEST_F(ServiceTools, FeedbackArgumentsAreDecodedBeforeTheHandler) {
  // Without a key the handler would answer feedback_no_api_key; the error about title shows that
  // decoding came first.
  env_.unset("VELMORA_API_KEY");
  auto r = call("report_feedback", json{{"kind", "bug"}, {"body", "b"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), plain_error(-32602, "failed to deserialize parameters: missing field `title`"));
}

}  // namespace
}  // namespace velmora::daemon::mcp
