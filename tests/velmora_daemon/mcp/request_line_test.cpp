// The loop's quick look at a line against the full reading of it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_common/json_read.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_daemon/mcp/request_line.hpp"
#include "support/repeat_text.hpp"
#include "test_support.hpp"

using velmora::test_support::repeat;
using velmora::daemon::mcp::testing::repeats_under_a_long_name;

namespace velmora::daemon::mcp {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using Kind = LineClass::Kind;

// Ids compared as the text they are answered with.
void expect_same(const LineClass& got, const LineClass& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.method, want.method);
  // Dumping tells 1 from 1.0, which json's own == calls equal, while a signed and an unsigned 0
  // still match because both are written 0.
  EXPECT_EQ(got.id.dump(), want.id.dump());
  EXPECT_EQ(got.has_task, want.has_task);
  EXPECT_EQ(got.cancel_id.has_value(), want.cancel_id.has_value());
  // EXPECT goes on after a failure, so both ids have to be present before either is read. One
  // present and one absent has already been reported by the line above.
  if (got.cancel_id && want.cancel_id) {
    EXPECT_EQ(got.cancel_id->dump(), want.cancel_id->dump());
  }
  EXPECT_EQ(got.tool_name, want.tool_name);
  EXPECT_EQ(got.task_id, want.task_id);
}

// One line and the class it must get. The trailing members have defaults, so a row stops at its
// last telling value. A refused row gives only the line and the kind, which leaves its method
// empty and its id null.
struct Row {
  std::string line;
  Kind kind;
  std::string method;
  json id;
  // True only when the last task member of params is not null: {"ttl":1000} and {} count, null
  // does not, and {} followed by null does not either.
  bool has_task = false;
  // Set when a cancelled notification names a request by a string or an integer. A requestId of
  // 4.5 or [4] leaves it empty, yet the line is still a notification.
  std::optional<json> cancel_id;
  // Set when the last name in the params of tools/call is a string. A name of 7 leaves it empty,
  // and so does "a" repeated as ["b"], since the earlier string does not come back.
  std::optional<std::string> tool_name;
  // Taken from the last taskId when that is a string: 1 followed by "x" gives "x", and 1 alone
  // gives nothing.
  std::optional<std::string> task_id;
};

// Every row is checked against the table twice, once for the quick look and once for the class
// drawn from the full reading. Comparing the two readings only with each other would let a mistake
// they share go through.
TEST(LineClassifier, ClassifiesAsTheFullReadingDoes) {
  // An invalid line still gives its id when that is a string or an integer, so
  // {"jsonrpc":"2.0","id":5} expects 5. Ids written 1.0, 1e2, true or as an object are not usable,
  // and the row expects null. A response expects null too, although its line carries an id.
  const std::vector<Row> rows = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::Request, "ping", 1u},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", Kind::Request, "ping", -7},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", Kind::Request, "ping",
       18446744073709551615ull},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", Kind::Request, "ping", 0},
      {R"({"jsonrpc":"2.0","id":"a\"\u00e9\n","method":"ping"})", Kind::Request, "ping", "a\"\u00e9\n"},
      {R"( {"method":"tools/call","params":{"name":"t","arguments":{"a":[1,{"b":2}]}},"id":3,"jsonrpc":"2.0"} )",
       Kind::Request, "tools/call", 3u, false, std::nullopt, "t"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","task":{"ttl":1000}}})", Kind::Request,
       "tools/call", 3u, true, std::nullopt, "t"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","task":null}})", Kind::Request,
       "tools/call", 3u, false, std::nullopt, "t"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"task":{},"task":null}})", Kind::Request,
       "tools/call", 3u},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":null})", Kind::Request, "tools/call", 3u},
      // The tool's name and the task id, when they are strings.
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t\u00e9","task":{}}})", Kind::Request,
       "tools/call", 3u, true, std::nullopt, "t\u00e9"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":7,"task":{}}})", Kind::Request, "tools/call",
       3u, true},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a","name":["b"]}})", Kind::Request,
       "tools/call", 3u},
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/get","params":{"taskId":"t-1","pad":[1,2]}})", Kind::Request,
       "tasks/get", 4u, false, std::nullopt, std::nullopt, "t-1"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/get","params":{"taskId":1}})", Kind::Request, "tasks/get", 4u},
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/cancel","params":{"taskId":1,"taskId":"x"}})", Kind::Request,
       "tasks/cancel", 4u, false, std::nullopt, std::nullopt, "x"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification, "notifications/initialized",
       nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"x-1","reason":"r"}})",
       Kind::Notification, "notifications/cancelled", nullptr, false, json("x-1")},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})", Kind::Notification,
       "notifications/cancelled", nullptr, false, json(4u)},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4.5}})", Kind::Notification,
       "notifications/cancelled", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[4]}})", Kind::Notification,
       "notifications/cancelled", nullptr},
      // Repeated members: the last one counts, escaped names included.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","method":"ping"})", Kind::Request, "ping", 1u},
      {R"({"jsonrpc":"2.0","id":1,"id":"two","m\u0065thod":"ping"})", Kind::Request, "ping", "two"},
      {R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"method":"ping"})", Kind::Request, "ping", 1u},
      {R"({"jsonrpc":"2.0","jsonrpc":"1.0","id":1,"method":"ping"})", Kind::Invalid, "", 1u},
      // Responses from the client.
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", Kind::Response, "", nullptr},
      {R"({"jsonrpc":"2.0","id":"r","error":{"code":1,"message":"m"}})", Kind::Response, "", nullptr},
      // Not requests: the id to answer with, when usable.
      {R"({"jsonrpc":"2.0","id":5})", Kind::Invalid, "", 5u},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", Kind::Invalid, "", nullptr},
      {R"({"id":1,"method":"ping"})", Kind::Invalid, "", 1u},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", Kind::Invalid, "", 1u},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", Kind::Invalid, "", 1u},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", Kind::Invalid, "", 1u},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"p"})", Kind::Invalid, "", 1u},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Kind::Invalid, "", nullptr},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", Kind::Invalid, "", nullptr},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", Kind::Invalid, "", nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Kind::Invalid, "", nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", Kind::Invalid, "", nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Kind::Invalid, "", nullptr},
      {R"("ping")", Kind::Invalid, "", nullptr},
      {"3", Kind::Invalid, "", nullptr},
      {repeat("[", common::kMaxNestingDepth) + repeat("]", common::kMaxNestingDepth), Kind::Invalid, "", nullptr},
      // Repeated member names the full reading notes within its budget, and
      // past it: refused whatever the method.
      {repeats_under_a_long_name("ping", 200, 5), Kind::Request, "ping", 1u},
      {repeats_under_a_long_name("ping", 200, 15), Kind::Refused},
      {repeats_under_a_long_name("tasks/cancel", 200, 15, "2", R"("taskId":"t",)"), Kind::Refused},
      {repeats_under_a_long_name("tasks/result", 200, 15, "2", R"("taskId":"t",)"), Kind::Refused},
      {repeats_under_a_long_name("notifications/cancelled", 200, 15, "", R"("requestId":"t",)"), Kind::Refused},
      {repeats_under_a_long_name("tools/call", 200, 15, "3", R"("name":"t","task":{},)"), Kind::Refused},
      {repeats_under_a_long_name("initialize", 200, 15), Kind::Refused},
      {repeats_under_a_long_name("tools/call", 200, 5, "3", R"("name":"t","task":{},)"), Kind::Request, "tools/call",
       3u, true, std::nullopt, "t"},
  };
  // One classifier reads all the rows in turn, so anything it kept from one line would show up in
  // the class of a later one.
  LineClassifier classifier;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    LineClass want;
    want.kind = r.kind;
    want.method = r.method;
    want.id = r.id;
    want.has_task = r.has_task;
    want.cancel_id = r.cancel_id;
    want.tool_name = r.tool_name;
    want.task_id = r.task_id;
    const LineClass got = classifier.classify(r.line);
    auto full = read_request_line(r.line);
    // A refused line has no message to classify, so only the reason is compared, and the method
    // and id of the quick look are left unchecked. The continue keeps the code below from reading
    // a value that full does not hold.
    if (r.kind == Kind::Refused) {
      ASSERT_FALSE(full.has_value());
      EXPECT_EQ(full.error(), "too many repeated member names");
      EXPECT_EQ(got.kind, Kind::Refused);
      EXPECT_EQ(got.refusal, full.error());
      continue;
    }
    expect_same(got, want);
    ASSERT_TRUE(full.has_value()) << full.error();
    // The message is moved out of full, which must not be used after this. The ASSERT above has
    // made sure there is one to move.
    expect_same(got, class_of(classify_message(std::move(*full))));
  }
}

// Around the point where noting repeats passes the full reading's budget,
// for every shape of path above them: the quick look refuses exactly the
// lines the full reading refuses, and takes the others as it does.
TEST(LineClassifier, RefusesRepeatsExactlyWhereTheFullReadingDoes) {
  // The name is ~/ repeated n times. A JSON Pointer writes these characters as ~0 and ~1, so the
  // 200 characters that n = 100 gives take 400 in such a path.
  auto escaped = [](std::size_t n) { return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{")" +
                                            repeat("~/", n) + R"(":[)"; };
  // Twelve zeros go before the object in each of the two arrays, which puts it at index 12 and
  // gives the path two indices of two digits. Three arrays and three objects besides the message
  // itself stay open, and the shape's tail has to close them all.
  auto deep_index = [](std::size_t n) {
    std::string skip;
    for (std::size_t i = 0; i < 12; ++i) skip += "0,";
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":[)" + skip + R"({"q":[)" + skip + "{\"" +
           std::string(n, 'k') + R"(":[)";
  };
  // Objects of many members, whose repeats are found by sorting the names.
  std::string many = "{";
  // The names m0 to m19 come once each, then m0 and m1 come again, so each object has 22 members
  // and two repeats.
  for (int i = 0; i < 20; ++i) many += "\"m" + std::to_string(i) + "\":0,";
  many += R"("m0":1,"m1":1})";
  // This one also has two repeats, but one of them lies a level deeper, under b, where the path
  // above it is longer.
  const std::string few = R"({"a":0,"a":1,"b":{"a":2,"a":3}})";
  // A line is the head, the items joined by commas, and the tail. The head therefore ends inside
  // an open array and the tail starts by closing it.
  struct Shape {
    const char* name;
    std::string head;  // up to the list of repeating objects
    std::string tail;
    std::string item;  // each object of the list
  };
  const Shape shapes[] = {
      {"objects of many members below a long name",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{")" + std::string(200, 'n') + R"(":[)", "]}}", many},
      {"a long name", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{")" + std::string(200, 'n') + R"(":[)",
       "]}}", few},
      {"a name of escaped characters", escaped(100), "]}}", few},
      {"a name below two-digit indices", deep_index(150), "]}]}]}}", few},
      {"repeats at the top", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{},"x":[)", "]}", few},
  };
  LineClassifier classifier;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Zero means that no line has been refused yet. The first refusal stores its n, which is at
    // least 1, and so ends the loop.
    std::size_t refused_from = 0;
    std::string list;
    for (std::size_t n = 1; n <= 400 && refused_from == 0; ++n) {
      SCOPED_TRACE(n);
      // The list grows by one item a round, and the first takes no comma: after n = 3 it reads
      // item,item,item. Each line thus has exactly one repeating object more than the line before,
      // and the first refusal marks the edge of the budget to within one object.
      list += std::string(n > 1 ? "," : "") + shape.item;
      const std::string line = shape.head + list + shape.tail;
      const LineClass quick = classifier.classify(line);
      auto full = read_request_line(line);
      if (!full) {
        refused_from = n;
        // The round that ends the loop checks the line just past the budget, while the rounds
        // before it went through the other branch. Both sides of the edge are compared for every
        // shape that reaches it.
        EXPECT_EQ(quick.kind, Kind::Refused);
        EXPECT_EQ(quick.refusal, full.error());
      } else {
        expect_same(quick, class_of(classify_message(std::move(*full))));
      }
    }
    // A value of 0 means that 400 items were not enough, and 1 that the very first line was
    // refused. In neither case did the loop see a line taken and then a longer one refused, so the
    // comparison at the edge would prove nothing.
    EXPECT_GT(refused_from, 1u) << "the shape never reached the budget, or from the start";
  }
}

// Lines whose value would take more than the budget of 16 bytes of memory
// for each byte (plus 1 MiB): tiny elements, values nested 120 deep. Both
// readings refuse them, for the same reason, before building anything; a
// line as long of one long string is taken.
TEST(LineClassifier, RefusesLinesPastTheMemoryBudgetAsTheFullReadingDoes) {
  // At 2 MiB of text the budget comes to about 33 MiB, 16 times the line plus the 1 MiB floor, so
  // the floor alone does not decide the outcome.
  constexpr std::size_t kSize = std::size_t{2} << 20;
  // Repeats the part inside one array until the text reaches kSize. With "0" each further element
  // adds two bytes, which makes about a million elements. The long string is over the size by
  // itself, so the loop adds nothing and the array holds a single element.
  auto call_with = [&](const std::string& part) {
    std::string pad = "[" + part;
    while (pad.size() < kSize) pad += "," + part;
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","task":{},"arguments":{"pad":)" +
           pad + "]}}}";
  };
  const struct {
    const char* name;
    std::string line;
    bool taken;
  } rows[] = {
      {"tiny elements", call_with("0"), false},
      {"arrays nested 120 deep", call_with(repeat("[", 120) + repeat("]", 120)), false},
      {"objects nested 120 deep", call_with(repeat("{\"a\":", 120) + "0" + repeat("}", 120)), false},
      {"one long string", call_with("\"" + std::string(kSize, 'x') + "\""), true},
  };
  LineClassifier classifier;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const LineClass quick = classifier.classify(r.line);
    auto full = read_request_line(r.line);
    ASSERT_EQ(full.has_value(), r.taken);
    if (r.taken) {
      EXPECT_EQ(quick.kind, Kind::Request);
      // The size counted for a line that is taken lies between the length of the line and the
      // budget. A count below the length would miss part of the long string, which makes up nearly
      // the whole line.
      EXPECT_GE(quick.value_bytes, r.line.size());
      EXPECT_LE(quick.value_bytes, kLineMemoryPerByte * r.line.size() + kLineMemoryFloor);
      continue;
    }
    EXPECT_EQ(quick.kind, Kind::Refused);
    EXPECT_EQ(quick.refusal, full.error());
    // Only the start of the message is fixed here, and the line above already holds the two
    // readings to the same full text.
    EXPECT_TRUE(full.error().starts_with("value too large: ")) << full.error();
  }
}

// Lines the full reader refuses are never taken by the quick look, and lines
// it does not read (numbers past its range, a byte-order mark) are left to
// the full reader.
TEST(LineClassifier, LeavesToTheFullReaderWhatItDoesNotTake) {
  // One level more than the deepest line the first test has classified, so the two tests together
  // fix the limit from both sides.
  const std::size_t depth = common::kMaxNestingDepth + 1;
  // The s suffix matters on the lines with a zero byte: a string made from a plain literal would
  // end at that byte, and the fault under test would be lost.
  const std::vector<std::string> refused = {
      "",
      " ",
      "{",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\0"s,
      R"({"jsonrpc":"2.0","id":1,"method":"p)" "\0" R"(ing"})"s,
      R"({"jsonrpc":"2.0","id":1,"method":"p	ing"})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xed\xa0\x80\"}",  // a surrogate written out
      R"({"jsonrpc":"2.0","id":1,"method":"\ud800"})",
      R"({"jsonrpc":"2.0","id":1,"method":"\udc00x"})",
      R"({"jsonrpc":"2.0","id":01,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping",})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"}})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"p\":" + repeat("[", depth) + repeat("]", depth) +
          "}}",
      repeat("{\"a\":", depth) + "1" + repeat("}", depth),
      "nul",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})",
  };
  LineClassifier classifier;
  for (const auto& line : refused) {
    // Some of these lines hold zero bytes or bytes that are not UTF-8, so the trace shows a
    // printable form instead of the raw line.
    SCOPED_TRACE(common::printable_utf8(line));
    auto full = read_request_line(line);
    ASSERT_FALSE(full.has_value());
    // What the full reading finds in the bytes alone the quick look refuses
    // for the same reason; the grammar's faults it leaves to the full
    // reading.
    const LineClass quick = classifier.classify(line);
    if (quick.kind == Kind::Refused) {
      EXPECT_EQ(quick.refusal, full.error());
    } else {
      // With a refusal handled above, this leaves Unsure as the one other answer allowed. A
      // request, a notification, a response or an invalid line would each mean that the quick look
      // had settled a line the full reading rejects.
      EXPECT_EQ(quick.kind, Kind::Unsure);
    }
  }
  // The id is 2^64, one more than the largest id in the first table, and the second line starts
  // with the three bytes of a byte-order mark. The full reading takes both, so Unsure here does
  // not mean that a line is bad.
  for (const std::string line : {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
                                 "\xef\xbb\xbf" R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(read_request_line(line).has_value());
    EXPECT_EQ(classifier.classify(line).kind, Kind::Unsure);
  }
  // A refused line leaves nothing behind for the next.
  EXPECT_EQ(classifier.classify(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").kind, Kind::Request);
}

// The first line carries a 4 MiB string and the second only a ping, both read by the same
// classifier. The second must come out with its own id, 10, and nothing left of the 9 before it.
TEST(LineClassifier, ReadsOnAfterALargeLine) {
  const std::string big = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"t","arguments":{"s":")" +
                          std::string(std::size_t{4} << 20, 'x') + R"("}}})";
  LineClassifier classifier;
  const LineClass first = classifier.classify(big);
  EXPECT_EQ(first.kind, Kind::Request);
  EXPECT_EQ(first.id, 9u);
  const LineClass next = classifier.classify(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  EXPECT_EQ(next.kind, Kind::Request);
  EXPECT_EQ(next.id, 10u);
}

}  // namespace
}  // namespace velmora::daemon::mcp
