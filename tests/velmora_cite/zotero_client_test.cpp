/*
 * Runs the Zotero client against a scripted local server and checks both sides: what the client
 * sends and how it reads the replies. A test scripts the replies, calls pull, create or update,
 * then inspects the result and the recorded requests. The last tests skip the server and give
 * hand-built responses and header texts to the status and number checks. Failures come back as
 * CiteError values, whose kind or message the tests compare.
 */
#include <gtest/gtest.h>

#include "support/repeat_text.hpp"
#include "support/scripted_http.hpp"
#include "velmora_cite/zotero_client.hpp"

using velmora::test_support::repeat;

namespace velmora::cite {
namespace {

using nlohmann::json;

// A fake Zotero on the loopback HTTP fixture: answers each request from a
// script of replies (the last one repeats) and records what it was sent.
class FakeZotero {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string query;  // raw, as sent
    std::string body;
    test_support::HttpRequest request;
    [[nodiscard]] std::string header(const std::string& name) const {
      return request.header(name).value_or("<absent>");
    }
  };

  [[nodiscard]] std::string base() const { return server_.base(); }
  // Drops what is left of an earlier script before adding the new one. Of three replies, the first
  // two are queued and the third becomes the standing route, so a client that sends more requests
  // than expected still gets an answer and the surplus shows in seen().
  void script(std::vector<Reply> replies) {
    server_.clear_script();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      test_support::HttpReply out{replies[i].status, replies[i].body, {{"Content-Type", "application/json"}}};
      out.headers.insert(out.headers.end(), replies[i].headers.begin(), replies[i].headers.end());
      // The last one answers every request after it.
      if (i + 1 < replies.size())
        server_.script("*", std::move(out));
      else
        server_.route("*", std::move(out));
    }
  }
  // Builds a fresh list from the server's log on each call, so a list taken earlier does not grow
  // with later requests. The query leaves out the question mark and is empty when the target has
  // none.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& req : server_.log()) {
      std::string query;
      if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
      out.push_back({req.method, req.path, query, req.body, req});
    }
    return out;
  }

 private:
  // Until a test scripts something, each request gets a 500, so a forgotten script shows up as an
  // error and not as an empty success.
  test_support::ScriptedHttpServer server_{
      test_support::HttpReply{500, "", {{"Content-Type", "application/json"}}}};
};

// Keys and versions count up from `first`, which lets pages be joined and checked: items_json(3,
// 200) holds K200 to K202.
std::string items_json(std::size_t n, std::size_t first = 0) {
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i)
    a.push_back({{"key", "K" + std::to_string(first + i)}, {"version", first + i}, {"data", {{"title", "t"}}}});
  return a.dump();
}

class ZoteroClientTest : public ::testing::Test {
 protected:
  // `fake` has to be declared before `client`: the client's URL comes from the running server, and
  // members are destroyed in reverse order, so the client is gone before the server stops.
  FakeZotero fake;
  // The two added slashes mean that each test using this client also depends on their removal;
  // otherwise the recorded paths would not begin with a single slash.
  ZoteroClient client = new_zotero_client(fake.base() + "//", "12345", "sekrit-key");
};

TEST_F(ZoteroClientTest, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(client.base_url(), fake.base());
  EXPECT_EQ(new_zotero_client("https://h/x", "1", "k").base_url(), "https://h/x");
}

TEST_F(ZoteroClientTest, PullSendsTheQueryAndHeaders) {
  // One reply is enough for both pulls, because the last one repeats. Two items are fewer than the
  // page limit of 100, so each pull takes a single request. The version "+42" has to read as 42.
  fake.script({{200, items_json(2), {{"Last-Modified-Version", "+42"}}}});
  auto pull = zotero_pull(client, std::nullopt);
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_EQ(pull->version, 42u);
  ASSERT_EQ(pull->items.size(), 2u);
  EXPECT_EQ(pull->items[1].key, "K1");
  EXPECT_EQ(pull->items[1].title, "t");

  // A since of 0 is not the same as none: it adds since=0 to the query, while nullopt leaves the
  // parameter out.
  pull = zotero_pull(client, 0);
  ASSERT_TRUE(pull);
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/users/12345/items");
  EXPECT_EQ(seen[0].query, "format=json&include=data%2Cbibtex&limit=100");
  EXPECT_EQ(seen[1].query, "format=json&include=data%2Cbibtex&limit=100&since=0");
  EXPECT_EQ(seen[0].header("Zotero-API-Key"), "sekrit-key");
  EXPECT_EQ(seen[0].header("Zotero-API-Version"), "3");
  EXPECT_EQ(seen[0].header("User-Agent"), "velmora-cite/0.1");
}

// Without a version header the pull reports the since value it was given, here 17, so a caller
// that stores the result does not fall back to an older version.
TEST_F(ZoteroClientTest, PullVersionFallsBackToSinceThenZero) {
  fake.script({{200, "[]", {}}});
  auto pull = zotero_pull(client, 17);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->version, 17u);
  EXPECT_TRUE(pull->items.empty());
  // None of these is a whole unsigned number, so each counts as no version, and with no since
  // value the result is 0.
  for (const char* bad : {"-1", "4.2", "abc"}) {
    SCOPED_TRACE(bad);
    fake.script({{200, "[]", {{"Last-Modified-Version", bad}}}});
    pull = zotero_pull(client, std::nullopt);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->version, 0u);
  }
}

TEST_F(ZoteroClientTest, PullReadsEveryPage) {
  // Full pages continue; the version stays the first page's.
  fake.script({{200, items_json(100, 0), {{"Last-Modified-Version", "9"}}},
               {200, items_json(100, 100), {{"Last-Modified-Version", "10"}}},
               {200, items_json(3, 200), {}}});
  // The third page has 3 items, fewer than 100, and that ends the pull at 203 items. The version
  // stays 9 although the second page says 10, so a later pull since 9 can still pick up what
  // changed between the pages.
  auto pull = zotero_pull(client, 5);
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_EQ(pull->items.size(), 203u);
  EXPECT_EQ(pull->items.back().key, "K202");
  EXPECT_EQ(pull->version, 9u);
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].query, "format=json&include=data%2Cbibtex&limit=100&since=5&start=100");
  EXPECT_EQ(seen[2].query, "format=json&include=data%2Cbibtex&limit=100&since=5&start=200");
}

// A full page alone would call for another request, and the repeating reply would hand out the
// same 100 items again. The total of 100 is what ends the pull after one request.
TEST_F(ZoteroClientTest, PullStopsAtTotalResults) {
  fake.script({{200, items_json(100), {{"Total-Results", "100"}}}});
  auto pull = zotero_pull(client, std::nullopt);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->items.size(), 100u);
  EXPECT_EQ(fake.seen().size(), 1u);
}

// The 100 items of the first page are not returned: the result holds either the whole library or
// an error, so a caller cannot take a part for the whole.
TEST_F(ZoteroClientTest, PullFailureOnALaterPageKeepsNothing) {
  fake.script({{200, items_json(100), {}}, {500, "", {}}});
  auto pull = zotero_pull(client, std::nullopt);
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().message(), "Zotero response malformed: unexpected status 500 Internal Server Error");
}

TEST_F(ZoteroClientTest, PullBodyErrorsAreJson) {
  // In order: an object where an array is due, an item without a version, text after the end of
  // the JSON, and a bibtex member that is an array.
  for (const char* body : {"{}", R"([{"key":"K"}])", "[] x", R"([{"key":"K","version":1,"bibtex":[]}])"}) {
    SCOPED_TRACE(body);
    fake.script({{200, body, {}}});
    auto pull = zotero_pull(client, std::nullopt);
    ASSERT_FALSE(pull);
    EXPECT_EQ(pull.error().kind(), CiteError::Kind::Json);
  }
}

TEST_F(ZoteroClientTest, BodiesNestedPastTheLimitAreJsonErrors) {
  for (std::size_t depth : {1280, 12800, 128000, 1000000}) {
    // Brackets and braces are balanced, so the documents are well-formed JSON and only their depth
    // can cause the error.
    const std::string deep = repeat("[", depth) + repeat("]", depth);
    const std::string deep_objects = repeat(R"({"a":)", depth) + "1" + repeat("}", depth);
    SCOPED_TRACE(depth);
    for (const auto& data : {deep, deep_objects}) {
      fake.script({{200, R"([{"key":"K","version":1,"data":)" + data + "}]", {}}});
      auto pull = zotero_pull(client, std::nullopt);
      ASSERT_FALSE(pull);
      EXPECT_EQ(pull.error().kind(), CiteError::Kind::Json);
      EXPECT_NE(pull.error().message().find("nesting deeper than 128 levels"), std::string::npos)
          << pull.error().message();
    }
    // The reply to a create is read by other code than a pull, so the limit is checked there too,
    // with the deep value inside the slot that would otherwise be used.
    fake.script({{200, R"({"successful":{"0":{"key":"A","version":1,"data":)" + deep + "}}}", {}}});
    auto slot = zotero_create_item(client, json::object());
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().kind(), CiteError::Kind::Json);
  }
}

TEST_F(ZoteroClientTest, BadUserIdOrItemKeySendsNothing) {
  // A user id must be digits only and not empty. It becomes part of the request path, where a
  // slash or dots would lead to another resource. Building the client accepts it; the refusal
  // comes from each call.
  for (const char* user : {"", "12a", "1/2", "../x"}) {
    SCOPED_TRACE(user);
    auto c = new_zotero_client(fake.base(), user, "k");
    auto pull = zotero_pull(c, std::nullopt);
    ASSERT_FALSE(pull);
    EXPECT_EQ(pull.error().kind(), CiteError::Kind::ZoteroMalformed);
    EXPECT_NE(pull.error().message().find("user id"), std::string::npos);
    EXPECT_FALSE(zotero_create_item(c, json::object()));
  }
  // An item key is eight characters, and the rows break one rule each: empty, lower case, seven
  // characters, nine characters, a slash and a question mark.
  for (const char* key : {"", "abcd2345", "ABCD234", "ABCD23456", "ABCD/345", "ABCD?345"}) {
    SCOPED_TRACE(key);
    auto r = zotero_update_item(client, key, json::object(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("item key"), std::string::npos);
  }
  // Covers both loops: had one bad value passed the check, its request would be in the log.
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(ZoteroClientTest, KeyNeverGoesToAnotherOrigin) {
  // A second server has its own port and therefore counts as another origin. The redirect itself
  // is followed and the pull succeeds; only the key header is left out of the second request.
  FakeZotero other;
  other.script({{200, "[]", {}}});
  fake.script({{302, "", {{"Location", other.base() + "/users/12345/items"}}}});
  // Declared after `other`, so its pooled connection closes before `other` stops.
  auto local = new_zotero_client(fake.base(), "12345", "sekrit-key");
  auto pull = zotero_pull(local, std::nullopt);
  ASSERT_TRUE(pull) << pull.error().message();
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].header("Zotero-API-Key"), "<absent>");

  // Names ending in .invalid are reserved and do not resolve, so this fails before any reply. The
  // error text must not contain the key, since such messages may be shown or logged.
  auto remote = new_zotero_client("http://zotero.invalid", "1", "sekrit-key");
  pull = zotero_pull(remote, std::nullopt);
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().kind(), CiteError::Kind::Http);
  EXPECT_EQ(pull.error().message().find("sekrit-key"), std::string::npos);
}

// The single item goes out wrapped in an array, so its result stands under index "0" of
// `successful`, and the key and version are taken from there.
TEST_F(ZoteroClientTest, CreatePostsOneItemArray) {
  fake.script({{200, R"({"successful":{"0":{"key":"NEWKEY12","version":8,"data":{}}},"failed":{}})", {}}});
  json item = {{"title", "T"}};
  auto slot = zotero_create_item(client, item);
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ(*slot, (CreateSlot{"NEWKEY12", 8}));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"([{"title":"T"}])");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Zotero-API-Key"), "sekrit-key");
}

TEST_F(ZoteroClientTest, CreateReplyErrors) {
  // The kind depends on where reading fails. An object with no slot "0" is ZoteroMalformed, even
  // when a slot "1" exists; a slot that lacks its key or version, or a body that is no object, is
  // Json.
  struct Row {
    const char* body;
    CiteError::Kind kind;
  } rows[] = {
      {R"({})", CiteError::Kind::ZoteroMalformed},
      {R"({"successful":{}})", CiteError::Kind::ZoteroMalformed},
      {R"({"successful":{"1":{"key":"A","version":1}}})", CiteError::Kind::ZoteroMalformed},
      {R"({"successful":{"0":{"version":1}}})", CiteError::Kind::Json},
      {R"({"successful":{"0":{"key":"A"}}})", CiteError::Kind::Json},
      {R"([])", CiteError::Kind::Json},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    fake.script({{200, row.body, {}}});
    auto slot = zotero_create_item(client, json::object());
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().kind(), row.kind);
  }
  EXPECT_EQ(CiteError(CiteError::ZoteroMalformed{"create response had no `successful.0` slot"}).message(),
            "Zotero response malformed: create response had no `successful.0` slot");
}

TEST_F(ZoteroClientTest, UpdatePatchesWithoutEmptyValues) {
  fake.script({{204, "", {{"Last-Modified-Version", "31"}}}, {204, "", {}}});
  // The empty DOI and the empty creators list are dropped before sending, so the PATCH leaves
  // those fields alone on the server instead of clearing them. The body lists date before title
  // because this JSON type keeps its keys sorted.
  json item = {{"title", "T"}, {"DOI", ""}, {"creators", json::array()}, {"date", "2020"}};
  auto v = zotero_update_item(client, "ABCD2345", item, 30);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 31u);
  // Without an expected version no precondition header is sent, so the server has nothing to
  // compare. This second reply names no version either, and the result is then 0.
  v = zotero_update_item(client, "ABCD2345", item, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0u);
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].path, "/users/12345/items/ABCD2345");
  EXPECT_EQ(seen[0].body, R"({"date":"2020","title":"T"})");
  EXPECT_EQ(seen[0].header("If-Unmodified-Since-Version"), "30");
  EXPECT_EQ(seen[1].header("If-Unmodified-Since-Version"), "<absent>");
}

TEST_F(ZoteroClientTest, UpdateStatusErrors) {
  // A 412 gets its own conflict message here, with version 0 if the server names none. Retry-After
  // counts only as a whole number of seconds: "+30" gives 30, while a fraction, a date or no
  // header at all gives 60.
  struct Row {
    const char* name;
    FakeZotero::Reply reply;
    std::string message;
  } rows[] = {
      {"412 with version", {412, "", {{"Last-Modified-Version", "40"}}},
       "Zotero push conflict: server is at version 40, refresh and retry"},
      {"412 without version", {412, "", {}}, "Zotero push conflict: server is at version 0, refresh and retry"},
      {"401", {401, "", {}}, "Zotero rejected the request (401 Unauthorised)"},
      {"429 seconds", {429, "", {{"Retry-After", "120"}}}, "Zotero rate-limited the request (retry after 120s)"},
      {"429 plus", {429, "", {{"Retry-After", "+30"}}}, "Zotero rate-limited the request (retry after 30s)"},
      {"429 fraction", {429, "", {{"Retry-After", "1.5"}}}, "Zotero rate-limited the request (retry after 60s)"},
      {"429 date", {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "Zotero rate-limited the request (retry after 60s)"},
      {"429 none", {429, "", {}}, "Zotero rate-limited the request (retry after 60s)"},
      {"409", {409, "", {}}, "Zotero response malformed: unexpected status 409 Conflict"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.script({row.reply});
    auto v = zotero_update_item(client, "ABCD2345", json::object(), 1);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), row.message);
  }
}

TEST(ZoteroResponseTest, StatusCheckAndHeaderNumbers) {
  // The general check calls 412 merely unexpected, so the conflict error belongs to the update
  // call and does not come from here. A status without a known phrase, such as 599, still gives a
  // full message.
  struct Row {
    int status;
    std::string message;  // empty: passes
  } rows[] = {
      {200, ""},
      {204, ""},
      {403, "Zotero response malformed: unexpected status 403 Forbidden"},
      {404, "Zotero response malformed: unexpected status 404 Not Found"},
      {412, "Zotero response malformed: unexpected status 412 Precondition Failed"},
      {500, "Zotero response malformed: unexpected status 500 Internal Server Error"},
      {599, "Zotero response malformed: unexpected status 599 <unknown status code>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    http::Response r;
    r.status = row.status;
    auto checked = check_zotero_response(r);
    if (row.message.empty()) EXPECT_TRUE(checked);
    else EXPECT_EQ(checked.error().message(), row.message);
  }
  // An optional plus and then digits must make up the whole text; blanks are not trimmed. The
  // largest 64-bit value passes, and the next one up gives nullopt instead of wrapping to 0.
  struct Num {
    const char* text;
    std::optional<std::uint64_t> value;
  } nums[] = {
      {"120", 120}, {"+30", 30}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}}, {" 30", {}}, {"30 ", {}}, {"", {}}, {"+", {}},
      {"-1", {}}, {"1.5", {}}, {"3\t", {}}, {"3\x01", {}},
  };
  for (const auto& n : nums) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(parse_header_number(n.text), n.value);
  }
  http::Response r;
  r.status = 429;
  // Setting the header by hand keeps its leading blank, which makes the number unreadable, so the
  // wait is 60 seconds and not 30.
  r.headers.push_back({"Retry-After", " 30", false});
  EXPECT_EQ(check_zotero_response(r).error().message(), "Zotero rate-limited the request (retry after 60s)");
  // A header that is present but empty gives no version, just as a missing one does.
  r.headers = {{"Last-Modified-Version", "", false}};
  EXPECT_FALSE(last_modified_version(r));
}

}  // namespace
}  // namespace velmora::cite
