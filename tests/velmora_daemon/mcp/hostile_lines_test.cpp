// Request lines a hostile client would send: too deep, not UTF-8, text after
// the value, values far larger in memory than in bytes, longer than the
// transport takes. Each is a parse error and the connection goes on.
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "serving.hpp"
#include "test_support.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/connection.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::daemon::mcp {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using testing::initialize_params;
using testing::notification;
using testing::request;

// The value is spliced in unescaped, so a caller can pass broken or unclosed JSON and must bring
// its own quotes for a string.
std::string ping_with(const std::string& params_value) {
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":)" + params_value + "}}";
}

// One server takes every row in turn, so a row that ended the connection or left stray output
// behind would break the rows after it. The ping sent after each bad line shows that reading went
// on.
TEST(HostileLines, AreParseErrorsAndTheNextRequestIsAnswered) {
  struct Row {
    std::string name;
    std::string line;
  };
  // The s suffix on the second row keeps the bytes after the NUL; as a plain literal the line
  // would stop at the NUL and be a valid ping.
  std::vector<Row> rows = {
      {"invalid UTF-8 in a string", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"s":")" "\xff\xfe\x80" R"("}})"},
      {"NUL and text after the value", R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\0more"s},
      {"text after the value", R"({"jsonrpc":"2.0","id":7,"method":"ping"} {)"},
  };
  // Lines whose value would take far more memory than their bytes, and a
  // long line whose last bytes are not UTF-8.
  auto filled = [](const std::string& part) {
    // Parts are added until the text reaches 2 MiB. With "0" each element costs two bytes, which
    // makes 1,048,576 elements.
    std::string text = "[" + part;
    while (text.size() < (std::size_t{2} << 20)) text += "," + part;
    return text + "]";
  };
  rows.push_back({"tiny elements", ping_with(filled("0"))});
  // The 120 brackets sit inside the array from filled, the params object and the request object,
  // so the line is 123 levels deep. Its weight comes from about 8,700 such parts.
  rows.push_back({"arrays nested 120 deep", ping_with(filled(repeat("[", 120) + repeat("]", 120)))});
  // The bad byte follows 2 MiB of valid text, so a check of only the start of the line would miss
  // it.
  rows.push_back({"not UTF-8 at the end of a long line", ping_with("\"" + std::string(std::size_t{2} << 20, 'x') + "\xff\"")});
  for (std::size_t times : {10, 100, 1000}) {
    // Depth grows with the limit, so these rows stay at least ten times past it if the constant
    // changes.
    const std::size_t depth = common::kMaxNestingDepth * times;
    rows.push_back({"arrays x" + std::to_string(times), ping_with(repeat("[", depth) + repeat("]", depth))});
    rows.push_back({"objects x" + std::to_string(times), ping_with(repeat(R"({"a":)", depth) + "1" + repeat("}", depth))});
    // The closing braces from ping_with still follow, so this line is both too deep and malformed.
    // Either cause must give the same error code.
    rows.push_back({"unclosed x" + std::to_string(times), ping_with(repeat("[", depth))});
  }
  testing::ServingThread s(make_mcp_server({}));
  auto& in = s.in;
  auto& out = s.out;
  in.push(request(0, "initialize", initialize_params()));
  ASSERT_EQ(out.message(0)["id"], 0);
  in.push(notification("notifications/initialized"));
  std::size_t next = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    in.push(row.line);
    // The first row pings with id 101, the next with 103. These ids never meet the 1 and 7 inside
    // the bad lines, so an answer to a bad line can't pass for the ping's.
    in.push(request(100 + next, "ping"));
    // The count is a total since the start: the first row waits for 3 lines, the second for 5.
    const auto lines = out.wait_for(next + 2);
    ASSERT_EQ(lines.size(), next + 2);
    // A line longer than the loop reads itself is read elsewhere, so the
    // ping behind it may be answered first.
    const bool ping_first = json::parse(lines[next])["id"] == 100 + next;
    const std::string& answer = lines[ping_first ? next + 1 : next];
    // Holds only if printable_utf8 had nothing to change in the answer.
    EXPECT_EQ(common::printable_utf8(answer), answer) << "the answer echoes bytes that are not UTF-8";
    const json error = json::parse(answer);
    ASSERT_TRUE(error.contains("error")) << answer;
    EXPECT_EQ(error["error"]["code"], -32700) << answer;
    // The id is null even where the bad line plainly carries 1 or 7, because nothing from an
    // unparsed line is used.
    EXPECT_TRUE(error["id"].is_null());
    EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("Parse error: ")) << answer;
    // Compared as parsed values, so the member order of the answer doesn't matter here.
    EXPECT_EQ(json::parse(lines[ping_first ? next : next + 1]),
              json::parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + next) + R"(,"result":{}})"));
    next += 2;
  }
  ASSERT_TRUE(s.finish().has_value());
}

// Feeds the data to the buffer as reads of a pipe would give it.
void feed(LineBuffer& lines, const std::string& data, std::size_t& fed) {
  constexpr std::size_t kRead = 65536;
  // Needs fed <= data.size(), or the unsigned subtraction wraps round.
  const std::size_t n = std::min(kRead, data.size() - fed);
  lines.append(data.data() + fed, n);
  fed += n;
  // Without end() a last line that has no newline would never be handed out. next_line doesn't
  // feed again once everything is fed, so this runs once.
  if (fed == data.size()) lines.end();
}

// The next line, feeding as much as it takes.
std::optional<LineBuffer::Line> next_line(LineBuffer& lines, const std::string& data, std::size_t& fed) {
  for (;;) {
    // The buffer is drained before more is added, as one read can hold several lines.
    if (auto line = lines.next()) return line;
    if (fed == data.size()) return std::nullopt;
    feed(lines, data, fed);
  }
}

TEST(LineBuffer, SkipsLinesPastTheCapAndReadsOn) {
  // Larger than the 65536 bytes of one read, so even the line of exactly kCap bytes arrives in
  // pieces.
  constexpr std::size_t kCap = 100000;
  struct Row {
    std::string name;
    std::string line;  // without its newline
    bool over_long;
  };
  const Row rows[] = {
      {"short", "short", false},
      {"exactly the cap", std::string(kCap, 'a'), false},
      {"one past the cap", std::string(kCap + 1, 'b'), true},
      {"ten times the cap", std::string(kCap * 10, 'c'), true},
      {"after a long one", "next", false},
      {"a thousand times the cap", std::string(kCap * 1000, 'd'), true},
      {"empty", "", false},
      {"last, without newline, past the cap", std::string(kCap * 3, 'e'), true},
  };
  std::string data;
  // Comparing addresses finds the last row, which gets no newline and so is closed only by end().
  for (const auto& r : rows) data += r.line + (&r == &rows[std::size(rows) - 1] ? "" : "\n");
  LineBuffer lines(kCap);
  std::size_t fed = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto line = next_line(lines, data, fed);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->over_long, r.over_long);
    if (r.over_long) {
      EXPECT_TRUE(line->text.empty());
    } else {
      EXPECT_EQ(line->text, r.line);
    }
    // The bound is 1,248,576 bytes, while the longest row has 100,000,000. Holding that row, even
    // for a moment before dropping it, would leave the capacity far above the bound.
    EXPECT_LE(lines.capacity(), 2 * kCap + (std::size_t{1} << 20)) << "an over-long line was held";
  }
  // One more call shows that the end of the data doesn't yield an extra empty line.
  EXPECT_FALSE(next_line(lines, data, fed));
  EXPECT_TRUE(lines.done());
}

TEST(LineBuffer, GivesBackTheRoomOfALargeLine) {
  const std::string big(std::size_t{32} << 20, 'x');
  const std::string data = big + "\nsmall\n";
  LineBuffer lines;
  std::size_t fed = 0;
  auto first = next_line(lines, data, fed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.size(), big.size());
  auto second = next_line(lines, data, fed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "small");
  // Checked after the second line was taken: a buffer that kept its 32 MiB for reuse would fail
  // here.
  EXPECT_LE(lines.capacity(), std::size_t{1} << 20);
}

TEST(ServeOverPipes, AnOverLongLineIsAParseErrorAfterTheHandshakeAndEndsItBefore) {
  // The handshake lines have to fit under this cap, while the long line carries ten times as much.
  constexpr std::size_t kCap = 4096;
  const std::string init = request(1, "initialize", initialize_params()).dump() + "\n" +
                           notification("notifications/initialized").dump() + "\n";
  const std::string over_long = ping_with("\"" + std::string(kCap * 10, 'z') + "\"") + "\n";
  ServeLimits limits;
  limits.max_line_bytes = kCap;
  {
    SCOPED_TRACE("after the handshake");
    testing::ServingThread s(make_mcp_server({}), limits);
    s.in.push_bytes(init + over_long + request(2, "ping").dump() + "\n");
    // Three answers for four lines: the notification has none. Unlike in the first test, the error
    // must come before the ping's answer.
    const auto lines = s.out.wait_for(3);
    ASSERT_TRUE(s.finish().has_value());
    ASSERT_EQ(lines.size(), 3u);
    const json error = json::parse(lines[1]);
    EXPECT_EQ(error["error"]["code"], -32700);
    EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("Parse error: line longer than "));
    EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  }
  {
    SCOPED_TRACE("before the handshake");
    testing::ChannelSource in;
    // A valid handshake follows the long line, so the failure shows that serve doesn't skip ahead
    // to it.
    in.push_bytes(over_long + init);
    // serve runs on this thread, so all input is queued and closed before the call.
    in.close();
    testing::ChannelSink out;
    auto r = serve(make_mcp_server({}), in.fd(), out.fd(), limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ServeError::Stage::Init);
    EXPECT_TRUE(r.error().message.starts_with("expected an initialize request, got a line that is not JSON: line longer"))
        << r.error().message;
  }
}

}  // namespace
}  // namespace velmora::daemon::mcp
