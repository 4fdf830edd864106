/*
 * Exercises the HTTP client end to end. Most tests start a loopback server whose handler picks its
 * answer from the request target, send a request through a transport built by client(), then
 * compare both the result and the requests the server recorded. A failed transfer or refused
 * request comes back as an error with a kind, while a status such as 404 or an unfollowed 302 is
 * still a value. Decoding, redirect policy, host checks and encoding are also tested directly as
 * plain functions, with no server.
 */
#include "velmora_http/http.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace velmora::http {
namespace {

using test_support::HttpConnection;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::LoopbackHttpServer;

// Takes its arguments in status-line order and rearranges them for HttpReply, whose initializer
// wants the body second and the reason last.
std::string reply(int status, std::string_view reason, std::vector<std::pair<std::string, std::string>> headers,
                  std::string_view body) {
  return HttpReply{status, std::string(body), std::move(headers), std::string(reason)}.bytes();
}

std::shared_ptr<const HttpTransport> client(ClientOptions o = {}) {
  // Fills in a user agent so that a test need only set the options it examines; one that is given
  // stays as it is.
  if (o.user_agent.empty()) o.user_agent = "velmora-test/1";
  auto t = make_curl_transport(std::move(o));
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(HttpClient, GetSendsHeadersAndReadsStatusReasonHeadersAndBody) {
  LoopbackHttpServer server([](const HttpRequest&, HttpConnection& c) {
    // The odd reason phrase shows that the reason is read from the status line and not looked up
    // from the code 201. Two headers differing only in case set up the lookup below.
    c.send(
        reply(201, "Made It", {{"X-Thing", "first"}, {"x-thing", "second"}, {"Content-Type", "text/plain"}}, "hello"));
  });
  auto r = client({.user_agent = "velmora-daemon/0.1.2"})
               ->send({.url = server.url("/a/b?q=1"), .headers = {{"X-Custom", "v1"}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Made It");
  EXPECT_TRUE(r->success());
  // Lookup ignores case, and the first of two equal names wins.
  EXPECT_EQ(r->header("X-THING"), "first");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->body_bytes, 5u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a/b?q=1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "velmora-daemon/0.1.2");
  EXPECT_EQ(reqs[0].header("X-Custom"), "v1");
}

TEST(HttpClient, MethodsCarryTheirBodies) {
  struct Row {
    Method method;
    std::string name;
  };
  for (const Row& row : {Row{Method::Post, "POST"}, Row{Method::Put, "PUT"}, Row{Method::Patch, "PATCH"},
                         Row{Method::Delete, "DELETE"}}) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so its record holds this row's request alone and reqs[0] can't
    // belong to an earlier method.
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& c) { c.send(reply(204, "No Content", {}, "")); });
    // Large enough that libcurl would otherwise ask for 100-continue.
    std::string body = "{\"k\":\"" + std::string(2 << 20, 'x') + "\"}";
    auto r = client()->send({.method = row.method,
                             .url = server.url("/p"),
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 204);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, row.name);
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The body is 2 << 20 x's plus 8 bytes of JSON, 2,097,160 bytes in all. It must go out without
    // an Expect header, as this handler sends only the final 204 and no interim 100.
    EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
  }
}

// libcurl by itself labels a POST body as form data. The client has to suppress that, even for a
// body like a=b that looks like a form.
TEST(HttpClient, PostWithoutContentTypeSendsNoneOfCurlsOwn) {
  LoopbackHttpServer server([](const HttpRequest&, HttpConnection& c) { c.send(reply(200, "OK", {}, "")); });
  ASSERT_TRUE(client()->send({.method = Method::Post, .url = server.url(), .body = "a=b"}).has_value());
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), std::nullopt);
}

TEST(HttpClient, TextIsDecodedByTheCharsetOfTheContentType) {
  struct Row {
    std::string name, content_type, bytes, text;
  };
  // Each row gives raw bytes and the UTF-8 expected from them. Latin-1 E9 becomes C3 A9, and
  // windows-1252 80 becomes the euro sign, E2 82 AC. Malformed input turns into U+FFFD (EF BF BD):
  // one for a sequence cut short, but three for the three bytes of an encoded surrogate. A byte
  // order mark overrides the label and is dropped from the text. The UTF-16 row passes its length,
  // 4, because a plain literal would end at the NUL byte.
  const std::vector<Row> rows = {
      {"no charset is UTF-8", "application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"no header at all", "", "x\xE2\x82\xACy", "x\xE2\x82\xACy"},
      {"latin-1 label", "text/html; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"quoted label", "text/plain;charset=\"latin1\"", "\xE9", "\xC3\xA9"},
      {"windows-1252 euro", "text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
      {"bad UTF-8 byte", "text/plain; charset=utf-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "text/plain", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"surrogate is refused", "text/plain", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown label falls back to UTF-8", "text/plain; charset=no-such-thing", "\xC3\xA9", "\xC3\xA9"},
      {"BOM wins over label", "text/plain; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"UTF-16LE BOM", "text/plain",
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       "A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_text(row.bytes, row.content_type), row.text);
  }
}

TEST(HttpClient, RedirectsAreReturnedUnlessFollowingIsAsked) {
  // Two hops lie between /start and the final 200, so limits of 2 and 1 fall on either side of
  // what is needed.
  LoopbackHttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/start")
      c.send(reply(302, "Found", {{"Location", "/next"}}, "moved"));
    else if (r.target == "/next")
      c.send(reply(302, "Found", {{"Location", "/last"}}, ""));
    else
      c.send(reply(200, "OK", {}, "done"));
  });
  // By default the 302 is handed back whole, with its Location and body, for the caller to act on.
  auto plain = client()->send({.url = server.url("/start")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/next");
  EXPECT_EQ(plain->body, "moved");

  // A limit equal to the number of hops is enough, and url then names the address that finally
  // answered.
  auto followed = client({.max_redirects = 2})->send({.url = server.url("/start")});
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->url, server.url("/last"));

  // The one permitted hop is spent on /next. The second 302 is then an error, not a response the
  // caller could mistake for the answer.
  auto too_many = client({.max_redirects = 1})->send({.url = server.url("/start")});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), ErrorKind::Redirect);
}

TEST(HttpClient, RedirectMethodRules) {
  LoopbackHttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/303")
      c.send(reply(303, "See Other", {{"Location", "/end"}}, ""));
    else if (r.target == "/302")
      c.send(reply(302, "Found", {{"Location", "/end"}}, ""));
    else if (r.target == "/307")
      c.send(reply(307, "Temporary Redirect", {{"Location", "/end"}}, ""));
    else
      c.send(reply(200, "OK", {}, ""));
  });
  struct Row {
    std::string path;
    Method method;
    std::string want_method, want_body;
  };
  // 303 turns PUT into a GET without a body, and 302 does the same to POST. 302 leaves PATCH as it
  // is, and 307 keeps both method and body.
  for (const Row& row :
       {Row{"/303", Method::Put, "GET", ""}, Row{"/302", Method::Post, "GET", ""},
        Row{"/307", Method::Post, "POST", "payload"}, Row{"/302", Method::Patch, "PATCH", "payload"}}) {
    SCOPED_TRACE(row.path + " " + row.want_method);
    // The server is shared by all rows, so requests are counted from here: each row adds two, the
    // original and the one to /end, which is the last.
    auto before = server.requests().size();
    auto r = client({.max_redirects = 3})
                 ->send({.method = row.method,
                         .url = server.url(row.path),
                         .headers = {{"Content-Type", "text/plain"}},
                         .body = "payload"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs.back().method, row.want_method);
    EXPECT_EQ(reqs.back().body, row.want_body);
    // Content-Type describes the body, so it must go when the body is dropped and stay when the
    // body is resent.
    EXPECT_EQ(reqs.back().header("Content-Type").has_value(), !row.want_body.empty());
  }
}

TEST(HttpClient, SecretHeadersStayWithTheirOrigin) {
  // Declared before the redirecting server, whose handler reads its port by reference, so it is
  // also destroyed after it.
  LoopbackHttpServer other([](const HttpRequest&, HttpConnection& c) { c.send(reply(200, "OK", {}, "other")); });
  LoopbackHttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/away")
      c.send(reply(302, "Found", {{"Location", "http://localhost:" + std::to_string(other.port()) + "/x"}}, ""));
    else if (r.target == "/here")
      c.send(reply(302, "Found", {{"Location", "/end"}}, ""));
    else
      c.send(reply(200, "OK", {}, ""));
  });
  // The third field marks a header as secret. Authorization carries no mark here but is still
  // expected to be treated as one.
  const std::vector<Header> headers = {
      {"Zotero-API-Key", "zkey-123", true}, {"Authorization", "Bearer sk-1"}, {"X-Plain", "p"}};
  auto http = client({.max_redirects = 5});

  // A redirect within the same origin keeps the secrets: same[1] is the request to /end.
  ASSERT_TRUE(http->send({.url = server.url("/here"), .headers = headers}).has_value());
  auto same = server.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].header("Zotero-API-Key"), "zkey-123");
  EXPECT_EQ(same[1].header("Authorization"), "Bearer sk-1");

  // The second server has its own port, so this hop leaves the origin although both are on
  // loopback. The redirect is still followed; only the secret headers are removed, and X-Plain
  // travels on.
  auto away = http->send({.url = server.url("/away"), .headers = headers});
  ASSERT_TRUE(away.has_value()) << away.error().message();
  EXPECT_EQ(away->body, "other");
  auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("Zotero-API-Key"), std::nullopt);
  EXPECT_EQ(moved[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(moved[0].header("X-Plain"), "p");
}

TEST(HttpClient, SecretsAreRefusedOverPlainHttpToOtherHosts) {
  struct Row {
    std::string name;
    Header header;
  };
  // The second row has neither the secret mark nor the usual capitals, so the name must be matched
  // without regard to case.
  for (const Row& row : {Row{"marked secret", {"Zotero-API-Key", "zkey-123", true}},
                         Row{"authorization is always secret", {"authorization", "Bearer sk-1"}}}) {
    SCOPED_TRACE(row.name);
    // The same kinds of header pass over plain HTTP to loopback in the test above; it is the
    // remote host that makes the difference.
    auto r = client()->send({.url = "http://203.0.113.7/api", .headers = {row.header}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InsecureSecret);
    // The message must tell the user which header was refused without repeating its value, since
    // messages can end up in logs.
    EXPECT_EQ(r.error().message().find(row.header.value), std::string::npos);
    EXPECT_NE(r.error().message().find(row.header.name), std::string::npos);
  }
}

TEST(HttpClient, RedirectPolicy) {
  struct Row {
    std::string from, to;
    bool refused;
  };
  // Refused are a step down from https to http and a target that is neither. A change of host
  // alone is allowed, as is plain http to plain http.
  for (const Row& row :
       {Row{"https://a.example/x", "http://a.example/y", true},
        Row{"https://a.example/x", "https://b.example/y", false},
        Row{"http://a.example/x", "https://a.example/y", false}, Row{"http://a.example/x", "http://b.example/y", false},
        Row{"https://a.example/x", "ftp://a.example/y", true},
        Row{"https://a.example/x", "file:///etc/passwd", true}}) {
    SCOPED_TRACE(row.from + " -> " + row.to);
    // An empty result means the redirect may be followed; otherwise it holds the error to return.
    auto refusal = refuse_redirect(row.from, row.to);
    EXPECT_EQ(refusal.has_value(), row.refused);
    if (refusal) {
      EXPECT_EQ(refusal->kind(), ErrorKind::Redirect);
    }
  }
}

TEST(HttpClient, TimeLimitsSizeCapAndCancellation) {
  // Outlives the server, whose handler stops it, and is shared by all rows. A stop can't be
  // undone, so the row that triggers it has to come last.
  std::stop_source cancel;
  LoopbackHttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    // Sends nothing and falls through to the wait, leaving the 200 ms limit on the whole request
    // to end it.
    if (r.target == "/silent") {
    } else if (r.target == "/stall") {
      // Promises 100 bytes and sends 7, so the transfer starts and then makes no progress.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    } else if (r.target == "/big") {
      c.send(reply(200, "OK", {}, std::string(2000, 'b')));
    } else if (r.target == "/big-unsized") {
      // Without a Content-Length the client can't know the size beforehand and must count bytes as
      // they arrive. The end of such a body is the closing of the connection, hence the return
      // instead of the wait.
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'u'));
      return;
    } else if (r.target == "/cancel") {
      // Stops the token after 4 of 100 bytes, so the cancellation meets a request already under
      // way.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
      cancel.request_stop();
    }
    // Keeps the connection open, so that the client's own limit ends the request and not a close
    // from this side.
    c.wait_closed();
  });
  struct Row {
    std::string name, path;
    ClientOptions options;
    ErrorKind kind;
  };
  const std::vector<Row> rows = {
      {"whole-request limit", "/silent", {.timeout = std::chrono::milliseconds(200)}, ErrorKind::Timeout},
      {"stall limit", "/stall", {.stall_timeout = std::chrono::seconds(1)}, ErrorKind::Stalled},
      {"declared size above cap", "/big", {.max_body_bytes = 1000}, ErrorKind::TooLarge},
      {"streamed size above cap", "/big-unsized", {.max_body_bytes = 1000}, ErrorKind::TooLarge},
      {"stop token", "/cancel", {}, ErrorKind::Cancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = client(row.options)->send({.url = server.url(row.path), .stop = cancel.get_token()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), row.kind) << r.error().message();
    // Whatever the cause, the message has to name the URL that failed.
    EXPECT_NE(r.error().message().find(server.url(row.path)), std::string::npos) << r.error().message();
  }
  // The token was stopped by the last row, so this covers a request cancelled before it begins.
  auto stopped = client()->send({.url = server.url("/never"), .stop = cancel.get_token()});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
}

// A refused connection has its own kind, apart from the time limits above.
TEST(HttpClient, ClosedPortIsAConnectError) {
  auto r = client()->send({.url = test_support::closed_loopback_base() + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
}

TEST(HttpClient, BodyToFileOnlyForSuccess) {
  LoopbackHttpServer server([](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/ok")
      c.send(reply(200, "OK", {}, "pdf-bytes"));
    else if (r.target == "/empty")
      c.send(reply(200, "OK", {}, ""));
    else if (r.target == "/big")
      c.send(reply(200, "OK", {}, std::string(3000, 'x')));
    else
      c.send(reply(404, "Not Found", {}, "no such file"));
  });
  const test_support::TempDir dir("http");
  // Gives an empty string for a file that doesn't exist as well, which is why the checks below for
  // an empty or absent file use exists().
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto http = client({.max_body_bytes = 1000});

  // A body written to a file isn't also kept in memory, so body is empty while body_bytes still
  // reports the 9 bytes of pdf-bytes.
  auto ok = http->send({.url = server.url("/ok"), .body_to_file = dir / "ok.pdf"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "");
  EXPECT_EQ(ok->body_bytes, 9u);
  EXPECT_EQ(slurp(dir / "ok.pdf"), "pdf-bytes");

  // A success with no body must still create the file, or the caller would find nothing at the
  // path it asked for.
  ASSERT_TRUE(http->send({.url = server.url("/empty"), .body_to_file = dir / "empty.pdf"}).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.pdf"));

  // An error status is still a value. Its body stays in memory, where the caller can read the
  // explanation, and never takes the place of the wanted file.
  auto missing = http->send({.url = server.url("/nope"), .body_to_file = dir / "nope.pdf"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such file");
  EXPECT_FALSE(std::filesystem::exists(dir / "nope.pdf"));

  // 3000 bytes exceed the cap of 1000, and the failed transfer must leave no partial file under
  // the final name.
  auto big = http->send({.url = server.url("/big"), .body_to_file = dir / "big.pdf"});
  ASSERT_FALSE(big.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "big.pdf"));
}

TEST(HttpClient, InvalidRequestsAreRefusedBeforeSending) {
  LoopbackHttpServer server([](const HttpRequest&, HttpConnection& c) { c.send(reply(200, "OK", {}, "")); });
  struct Row {
    std::string name;
    Request request;
  };
  // The header rows point at the running server, so a request that slipped through would show up
  // in its record. A CRLF in a value would otherwise start a second header line.
  const std::vector<Row> rows = {
      {"CRLF in a header value", {.url = server.url(), .headers = {{"X-A", "v\r\nX-Injected: 1"}}}},
      {"blank in a header name", {.url = server.url(), .headers = {{"X A", "v"}}}},
      {"no scheme", {.url = "/latest.json"}},
      {"empty URL", {.url = ""}},
      {"not http", {.url = "ftp://127.0.0.1/x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = client()->send(row.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRequest) << r.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
  // The user agent is fixed when the transport is made, so a bad one is refused there and not at
  // the first send.
  EXPECT_FALSE(make_curl_transport({.user_agent = "bad\nagent"}).has_value());
}

TEST(HttpClient, UrlCharactersAreEscapedButKeepTheirStructure) {
  LoopbackHttpServer server([](const HttpRequest&, HttpConnection& c) { c.send(reply(200, "OK", {}, "")); });
  ASSERT_TRUE(client()->send({.url = server.url("/works/10.1000/a b<c>?q=x y#frag")}).has_value());
  // Blanks and angle brackets are escaped, the slashes, question mark and equals sign keep their
  // meaning, and the fragment is not sent to the server.
  EXPECT_EQ(server.requests().at(0).target, "/works/10.1000/a%20b%3Cc%3E?q=x%20y");
}

TEST(HttpHelpers, ReasonLoopbackAndEncoding) {
  EXPECT_EQ(canonical_reason(404), "Not Found");
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  // A code without a standard phrase gives no reason, rather than a general one for its class.
  EXPECT_EQ(canonical_reason(299), std::nullopt);

  struct Host {
    std::string host;
    bool loopback;
  };
  // The whole 127 block counts as loopback, and 128 lies just past it. IPv6 is accepted with or
  // without brackets, also as a mapped IPv4 address. A name that merely begins with localhost is
  // not loopback.
  for (const Host& h :
       {Host{"localhost", true}, Host{"LOCALHOST", true}, Host{"127.0.0.1", true}, Host{"127.8.9.10", true},
        Host{"[::1]", true}, Host{"::1", true}, Host{"::ffff:127.0.0.1", true}, Host{"128.0.0.1", false},
        Host{"example.com", false}, Host{"localhost.example.com", false}, Host{"[::2]", false}}) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(is_loopback_host(h.host), h.loopback);
  }

  // The second argument lists characters to leave alone: with it the slash survives, without it
  // the slash becomes %2F. The tilde needs no escape in either case.
  EXPECT_EQ(percent_encode("10.1000/a?b#c%d e", "/"), "10.1000/a%3Fb%23c%25d%20e");
  EXPECT_EQ(percent_encode("a/b~"), "a%2Fb~");
  const std::vector<std::pair<std::string, std::string>> q = {
      {"format", "json"}, {"include", "data,bibtex"}, {"limit", "100"}, {"email", "a b@c.org"}};
  // Form encoding writes a blank as +, where percent_encode gives %20, and keeps the pairs in the
  // order given.
  EXPECT_EQ(form_urlencode(q), "format=json&include=data%2Cbibtex&limit=100&email=a+b%40c.org");
}

}  // namespace
}  // namespace velmora::http
