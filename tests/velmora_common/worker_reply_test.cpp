/*
 * Covers both directions of the exchange with a worker: the JSON line sent as a request, and the
 * sorting of a reply line into a result or a kind of fault. Replies are matched against the id
 * that was sent, here 7.
 */
#include "velmora_common/worker_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmora::common::ReplyFault;
using velmora::common::worker_reply_result;

TEST(WorkerReply, RequestLineHasNoBlanksAndKeysInByteOrder) {
  EXPECT_EQ(velmora::common::worker_request_line(7, "warm", nlohmann::json::object()),
            R"({"id":7,"method":"warm","params":{}})");
  // The byte FF is not UTF-8, so it goes out as U+FFFD; a plain dump of the JSON library would
  // throw on it.
  EXPECT_EQ(velmora::common::worker_request_line(2, "extract_lines", {{"path", "a\xff.pdf"}}),
            "{\"id\":2,\"method\":\"extract_lines\",\"params\":{\"path\":\"a\xef\xbf\xbd.pdf\"}}");
}

TEST(WorkerReply, FaultsByKind) {
  struct Row {
    const char* line;
    ReplyFault::Kind kind;
    std::string text;
    std::int32_t code = 0;
  };
  // A negative id reads as no id at all. A code of 4294967296 does not fit 32 bits and becomes 0,
  // and a message that is no string becomes empty. An error wins over a result beside it, but a
  // null error counts as none.
  const Row rows[] = {
      {"{\"id\":7,", ReplyFault::Kind::not_json, ""},
      {R"({"result":1})", ReplyFault::Kind::id_mismatch, "id mismatch: sent 7, got None"},
      {R"({"id":-7,"result":1})", ReplyFault::Kind::id_mismatch, "id mismatch: sent 7, got None"},
      {R"({"id":8,"result":1})", ReplyFault::Kind::id_mismatch, "id mismatch: sent 7, got Some(8)"},
      {R"({"id":7,"error":{"code":-32000,"message":"no such file"}})", ReplyFault::Kind::remote, "no such file",
       -32000},
      {R"({"id":7,"error":{"code":4294967296,"message":3},"result":1})", ReplyFault::Kind::remote, ""},
      {R"({"id":7,"error":"down"})", ReplyFault::Kind::remote, ""},
      {R"({"id":7,"error":null})", ReplyFault::Kind::no_result, "missing result field"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto r = worker_reply_result(row.line, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    // For a line that is not JSON just the kind and the code are compared, so that row's text
    // stands for nothing.
    if (row.kind != ReplyFault::Kind::not_json) {
      EXPECT_EQ(r.error().text, row.text);
    }
    EXPECT_EQ(r.error().code, row.code);
  }
}

TEST(WorkerReply, TheResultKeepsTheRepeatsInsideIt) {
  auto r = worker_reply_result(R"({"id":7,"id":7,"error":null,"result":{"dim":1,"dim":2}})", 7);
  ASSERT_TRUE(r);
  // The later of two equal keys wins, yet the repeat is still reported.
  EXPECT_EQ(r->value["dim"], 2);
  EXPECT_EQ(r->repeats.first_of("", {"dim"}), std::optional<std::string_view>("dim"));
}

}  // namespace
