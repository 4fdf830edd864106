/*
 * Runs a JsonLinesChannel against real shell scripts that play the worker, and checks the duration
 * and JSON helpers beside it. A channel test builds its command with worker(), whose script adds a
 * line to the spawns file before doing anything else, then sends lines through ask() or
 * ask_streamed(). spawns() afterwards tells whether one process served every exchange or a failure
 * led to a new one. The count belongs to the directory, not to a channel, so channels made in the
 * same test add to it unless the file is removed.
 */
#include "velmora_common/json_lines_channel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/whole_files.hpp"

namespace velmora::common {
namespace {

using namespace std::chrono_literals;
using Kind = ChannelError::Kind;

// The unit is the largest one the duration reaches, and the rest becomes a decimal fraction
// without trailing zeros: 1500us is 1.5ms. Seconds are the top unit, so 240s is not turned into
// minutes.
TEST(FormatDurationShort, UsesTheLargestUnitReached) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Row rows[] = {
      {60s, "60s"},         {240s, "240s"},    {1500ms, "1.5s"},         {1000001us, "1.000001s"},
      {250ms, "250ms"},     {1ms, "1ms"},      {1500us, "1.5ms"},        {12us, "12\xC2\xB5s"},
      {7ns, "7ns"},         {0ns, "0ns"},      {1ns + 1s, "1.000000001s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(format_duration_short(r.d), r.text);
  }
}

TEST(JsonHelpers, ParseErrorsEndInLineAndColumn) {
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"nope", "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
      {"{\"a\":1,\n}", "syntax error while parsing object key - unexpected '}'; expected string literal at line 2 column 1"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
           "at line 1 column 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = parse_json(r.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), r.message);
  }
  EXPECT_EQ(parse_json(" {\"a\":[1,2]}\r\n").value()["a"][1], 2);
}

TEST(JsonHelpers, RecordMembersFromObjectOrArray) {
  struct Row {
    const char* json;
    std::string error;  // empty: decodes to a=1, b=2
  };
  // An object is read by member name, in any order and with unknown members ignored. An array is
  // read by position, so its length must match exactly.
  const Row rows[] = {
      {R"({"b":2,"a":1,"extra":true})", ""},
      {"[1,2]", ""},
      {R"({"a":1})", "missing field `b`"},
      {"[1]", "invalid length 1, expected 2 elements"},
      {"[1,2,3]", "invalid length 3, expected 2 elements"},
      {"\"ab\"", "invalid type: string, expected an object or an array"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    const auto value = nlohmann::json::parse(r.json);
    auto m = json_record_members(value, {"a", "b"});
    if (r.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      // The members come back in the order the names were asked for, not in the order of the text:
      // the first row has b before a, yet index 0 is a.
      EXPECT_EQ(*(*m)[0], 1);
      EXPECT_EQ(*(*m)[1], 2);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), r.error);
    }
  }
}

TEST(JsonHelpers, NumberConversions) {
  using J = nlohmann::json;
  EXPECT_EQ(json_u32(J::parse("768")), 768u);
  EXPECT_EQ(json_u32(J::parse("4294967295")), 4294967295u);
  // 1.0 is refused although its value is whole, because it is written as a floating-point number;
  // 4294967296 is one past the largest 32-bit value.
  for (const char* bad : {"-1", "1.5", "1.0", "4294967296", "\"7\"", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(json_u32(J::parse(bad)), std::nullopt);
  }
  EXPECT_EQ(json_f32(J::parse("0.25")), 0.25f);
  EXPECT_EQ(json_f32(J::parse("-3")), -3.0f);
  // A number too large for float becomes infinity rather than an error, unlike json_u32, which
  // refuses what does not fit.
  EXPECT_EQ(json_f32(J::parse("1e300")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(json_f32(J::parse("true")), std::nullopt);
  // An integer rounds once, from its own 64 bits: through a double first,
  // 2^64 - 2^39 - 1 would land on the tie 2^64 - 2^39 and round up to 2^64.
  EXPECT_EQ(json_f32(J::parse("18446743523953737727")), 18446742974197923840.0f);
}

TEST(JsonHelpers, NearestFloatAtTheEdgeOfTheRange) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Halfway between FLT_MAX, which is 2^128 - 2^104, and 2^128, the next value a float of
  // unbounded exponent would have. Anything below it rounds back to FLT_MAX; from it upwards the
  // result is infinity.
  constexpr double kMidpoint = 0x1.ffffffp127;  // 2^128 - 2^103
  struct Row {
    const char* name;
    double in;
    float out;
  };
  // At the small end the limit is half of the least subnormal: 2^-149 is about 1.4013e-45, its
  // half about 7.006e-46, so 7e-46 falls just under it and gives zero.
  const Row rows[] = {
      {"FLT_MAX", kMax, kMax},
      {"3.4028235e38, FLT_MAX's shortest text", 3.4028235e38, kMax},
      {"the last double below the midpoint", std::nextafter(kMidpoint, 0.0), kMax},
      {"the midpoint ties to even, which is 2^128", kMidpoint, kInf},
      {"3.4028236e38", 3.4028236e38, kInf},
      {"1e300", 1e300, kInf},
      {"-3.4028235e38", -3.4028235e38, -kMax},
      {"minus the last double below the midpoint", -std::nextafter(kMidpoint, 0.0), -kMax},
      {"minus the midpoint", -kMidpoint, -kInf},
      {"infinity", std::numeric_limits<double>::infinity(), kInf},
      {"0.1", 0.1, 0.1f},
      {"the smallest subnormal", 1.401298464324817e-45, 1.401298464324817e-45f},
      {"below half of it", 7e-46, 0.0f},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(nearest_f32(r.in), r.out);
    EXPECT_EQ(json_f32(nlohmann::json(r.in)), r.out);
  }
}

TEST(JsonHelpers, RepeatedRecordMembersAreRefused) {
  struct Row {
    const char* name;
    const char* json;
    std::string error;  // empty: decodes to a=1, b=2
  };
  // Only a repeat of a requested member, directly in the record, is an error. With both a repeated
  // a and no b, the repeat is reported; a repeated c, or a repeat inside c's value or outside r,
  // changes nothing.
  const Row rows[] = {
      {"a repeat of a member", R"({"r":{"a":1,"b":2,"a":1}})", "duplicate field `a`"},
      {"the first repeat met is named", R"({"r":{"b":2,"a":1,"b":2,"a":1}})", "duplicate field `b`"},
      {"before a missing member", R"({"r":{"a":1,"a":2}})", "duplicate field `a`"},
      {"a repeat of another member", R"({"r":{"a":1,"b":2,"c":3,"c":3}})", ""},
      {"a repeat in a member's own value", R"({"r":{"a":1,"b":2,"c":{"a":1,"a":2}}})", ""},
      {"a repeat outside the record", R"({"r":{"a":1,"b":2},"a":1,"a":2})", ""},
      {"an array has no names to repeat", R"({"r":[1,2]})", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parse_json_noting_repeats(r.json);
    ASSERT_TRUE(parsed) << parsed.error();
    // The duplicates are noted with pointers from the document's root. duplicates_below narrows
    // them to the record at /r, so the lookup below needs no pointer argument.
    const MemberRepeats repeats(duplicates_below(parsed->duplicates, "/r"));
    auto m = json_record_members(parsed->value["r"], {"a", "b"}, repeats);
    if (r.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(*(*m)[0], 1);
      EXPECT_EQ(*(*m)[1], 2);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), r.error);
    }
  }
  // A record deeper in the value is found by its pointer.
  auto parsed = parse_json_noting_repeats(R"({"list":[{"a":1,"b":2},{"a":1,"b":2,"b":2}]})");
  ASSERT_TRUE(parsed);
  const MemberRepeats repeats(parsed->duplicates);
  // Here the repeats keep their pointers from the root, so the caller passes each record's own.
  // The first element decodes although its neighbour repeats b.
  EXPECT_TRUE(json_record_members(parsed->value["list"][0], {"a", "b"}, repeats, "/list/0"));
  EXPECT_EQ(json_record_members(parsed->value["list"][1], {"a", "b"}, repeats, "/list/1").error(),
            "duplicate field `b`");
}

// A worker directory whose `spawns` file gets one line per started worker.
class ChannelTest : public ::testing::Test {
 protected:

  // `body` runs after the spawn is counted; $d is the directory.
  Command worker(const std::string& body) const {
    // With sh -c, the argument after the script becomes $0 and the next one $1, hence the extra
    // "sh" before the directory. The >> appends, so lines from earlier workers stay and the count
    // grows with each start.
    return Command{"sh", {"-c", "d=\"$1\"; echo x >> \"$d/spawns\"; " + body, "sh", dir_.string()}};
  }
  int spawns() const {
    const auto lines = test_support::complete_lines(dir_ / "spawns");
    return static_cast<int>(std::count(lines.begin(), lines.end(), "x"));
  }
  // One exchange; the reply line, or the error.
  static std::expected<std::string, ChannelError> ask(JsonLinesChannel& ch, std::string_view line,
                                                      std::chrono::nanoseconds timeout = 10s,
                                                      std::stop_token stop = {}) {
    std::string got;
    // The callback's result decides the exchange: true accepts the line, false turns it into a
    // Rejected error and costs the worker its life.
    auto r = ch.exchange(line, timeout, std::move(stop), [&](std::string& l) {
      got = l;
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return got;
  }
  // The same through the streamed exchange, the pieces gathered.
  static std::expected<std::string, ChannelError> ask_streamed(JsonLinesChannel& ch, std::string_view line,
                                                               std::chrono::nanoseconds timeout = 10s) {
    std::string got;
    auto r = ch.exchange_streamed(line, timeout, {}, [&](LineSource& source) {
      // An empty piece ends the line. It also comes when the deadline passes, so the loop stops
      // then too and the error is found in r.
      for (auto piece = source.next(); !piece.empty(); piece = source.next()) got.append(piece.data(), piece.size());
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return got;
  }

  // Must stay above dir_, which is initialised from it: members are constructed in declaration
  // order.
  test_support::TempDir tmp_{"channel"};
  std::filesystem::path dir_ = tmp_.path();
};

// The empty IFS and -r keep blanks and backslashes of the line as they are, and printf '%s\n'
// writes it without interpreting escapes, so the reply equals the request byte for byte.
constexpr const char* kEcho = "while IFS= read -r l; do printf '%s\\n' \"$l\"; done";

TEST_F(ChannelTest, OneWorkerServesEveryExchange) {
  JsonLinesChannel ch(worker(kEcho));
  EXPECT_EQ(ch.next_id(), 1u);
  EXPECT_EQ(ch.next_id(), 2u);
  for (const char* line : {"first", "second", "{\"id\":3}"}) {
    SCOPED_TRACE(line);
    // The reply keeps its newline, which is how a caller can tell a finished line from one cut off
    // by the worker's exit.
    EXPECT_EQ(ask(ch, line).value(), std::string(line) + "\n");
  }
  EXPECT_EQ(spawns(), 1);
}

TEST_F(ChannelTest, ConcurrentExchangesAreSerialised) {
  JsonLinesChannel ch(worker(kEcho));
  std::vector<std::jthread> threads;
  // Each thread writes only its own element, so no lock is needed. An empty string means that all
  // 20 of its replies matched.
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(3000, 'x');
        auto r = ask(ch, line);
        if (!r || *r != line + "\n") got[t] = "mismatch at " + std::to_string(i);
      }
    });
  }
  // Destroying the jthreads joins them, so got is complete before it is read and outlives every
  // thread that refers to it.
  threads.clear();
  for (const auto& g : got) EXPECT_EQ(g, "");
  EXPECT_EQ(spawns(), 1);
}

TEST_F(ChannelTest, FailedExchangesKillTheWorkerAndTheNextStartsAnother) {
  struct Row {
    const char* name;
    const char* body;
    std::chrono::nanoseconds timeout;
    Kind kind;
  };
  // The body runs after one good reply, so the failure hits a worker that has already served. exec
  // makes the sleep the worker process itself instead of a child of the shell.
  const Row rows[] = {
      {"closed before any byte", "read -r l; exit 0", 10s, Kind::Closed},
      {"deadline passed", "read -r l; exec sleep 1000", 50ms, Kind::Timeout},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts the count at zero for this row; otherwise the two workers of the row before would be
    // included.
    std::filesystem::remove(dir_ / "spawns");
    JsonLinesChannel ch(worker(std::string("read -r l; echo ok; ") + r.body));
    ASSERT_EQ(ask(ch, "warm").value(), "ok\n");
    auto failed = ask(ch, "ask", r.timeout);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, r.kind);
    // True because the warm exchange had started this worker. An exchange that has to start its
    // own worker reports false, as in the rejected-reply test.
    EXPECT_TRUE(failed.error().worker_was_running);
    EXPECT_EQ(ask(ch, "again").value(), "ok\n");
    EXPECT_EQ(spawns(), 2);
  }
}

TEST_F(ChannelTest, RejectedReplyKillsTheWorker) {
  JsonLinesChannel ch(worker(kEcho));
  auto r = ch.exchange("bad", 10s, {}, [](std::string&) { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Rejected);
  EXPECT_FALSE(r.error().worker_was_running);
  EXPECT_EQ(ask(ch, "good").value(), "good\n");
  EXPECT_EQ(spawns(), 2);
}

TEST_F(ChannelTest, LastLineWithoutNewlineAndBytesPastTheLine) {
  // The first request is answered with two lines at once. The second is read and gets no new
  // output, so its reply can only be the b left in the channel's buffer.
  JsonLinesChannel ch(worker("read -r l; printf 'a\\nb\\n'; read -r l; read -r l; printf 'tail'"));
  EXPECT_EQ(ask(ch, "1").value(), "a\n");
  EXPECT_EQ(ask(ch, "2").value(), "b\n");  // already buffered: the worker is matched by order
  // The worker exits without a newline; the bytes it did write count as a reply, while an exit
  // with no bytes is Closed.
  EXPECT_EQ(ask(ch, "3").value(), "tail");
}

TEST_F(ChannelTest, WholeAndStreamedReadsSeeTheSameLines) {
  // A line far longer than any one read, with the next line in the same write.
  const std::string script =
      "read -r l; { head -c 3000000 /dev/zero | tr '\\0' x; printf '\\nb\\n'; }; read -r l; read -r l; "
      "printf 'tail'";
  const std::string long_line = std::string(3000000, 'x') + "\n";
  using Ask = std::expected<std::string, ChannelError> (*)(JsonLinesChannel&, std::string_view,
                                                           std::chrono::nanoseconds);
  // A lambda rather than the address of ask, whose fourth parameter keeps it from matching the Ask
  // type.
  const Ask whole = [](JsonLinesChannel& ch, std::string_view l, std::chrono::nanoseconds t) { return ask(ch, l, t); };
  const Ask streamed = &ChannelTest::ask_streamed;
  // Bit 0 of mode picks the way for the first and third lines, bit 1 for the second. Mode 1
  // therefore streams the long line, reads b whole and streams the tail.
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    // Each exchange reads one way or the other, mixed across the lines.
    auto way = [&](int line) { return ((mode >> (line % 2)) & 1) != 0 ? streamed : whole; };
    JsonLinesChannel ch(worker(script));
    EXPECT_EQ(way(0)(ch, "1", 10s).value(), long_line);
    EXPECT_EQ(way(1)(ch, "2", 10s).value(), "b\n");
    EXPECT_EQ(way(2)(ch, "3", 10s).value(), "tail");
    // The spawns file is kept between modes and each mode starts one worker, so after mode 2 there
    // are three.
    EXPECT_EQ(spawns(), mode + 1);
  }
}

TEST_F(ChannelTest, StreamedExchangeFailures) {
  {  // What the reader leaves of its line is dropped, not taken as the next reply.
    JsonLinesChannel ch(worker("read -r l; printf 'abc\\n'; read -r l; printf 'next\\n'"));
    // The reader accepts without calling next(), so the whole line abc is still unread when the
    // exchange ends.
    auto r = ch.exchange_streamed("1", 10s, {}, [](LineSource&) { return true; });
    ASSERT_TRUE(r);
    EXPECT_EQ(ask_streamed(ch, "2").value(), "next\n");
  }
  {  // No byte at all is Closed; a refused line kills the worker.
    // The marker file makes the first worker exit without replying and later ones answer x, so one
    // script serves both failures.
    JsonLinesChannel ch(
        worker("read -r l; [ -e \"$d/closed\" ] || { touch \"$d/closed\"; exit 0; }; printf 'x\\n'; read -r l"));
    EXPECT_EQ(ask_streamed(ch, "1").error().kind, Kind::Closed);
    auto r = ch.exchange_streamed("2", 10s, {}, [](LineSource&) { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Rejected);
    EXPECT_EQ(spawns(), 3);  // one in the block above
  }
  {  // The deadline covers the reading the reader does, whatever it returns.
    JsonLinesChannel ch(worker("read -r l; printf 'part'; sleep 30"));
    // The loop swallows the end of the data and returns true, yet the exchange must still report
    // the timeout: part has no newline and the worker sleeps on.
    auto r = ch.exchange_streamed("1", 300ms, {}, [](LineSource& source) {
      while (!source.next().empty()) {
      }
      return true;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Timeout);
  }
}

TEST_F(ChannelTest, SpawnFailureLeavesTheSlotEmpty) {
  JsonLinesChannel ch(Command{"velmora-no-such-worker", {}});
  // The second round shows that a failed start leaves nothing behind: the next exchange tries
  // again and gets the same error, not one about a dead worker.
  for (int i = 0; i < 2; ++i) {
    auto r = ask(ch, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Spawn);
    EXPECT_EQ(r.error().io.code, ENOENT);
    EXPECT_FALSE(r.error().worker_was_running);
  }
}

TEST_F(ChannelTest, AbandonedExchangeKillsTheWorkerSoALateReplyIsLost) {
  const auto fifo = dir_ / "received";
  // The fifo must exist before the worker's first redirect to it, which would otherwise create a
  // plain file and break the handshake.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first worker reports each request on the fifo and answers late; any
  // later worker answers at once.
  JsonLinesChannel ch(worker(
      "n=$(wc -l < \"$d/spawns\"); while IFS= read -r l; do "
      "if [ \"$n\" = 1 ]; then echo got > \"$d/received\"; sleep 2; echo \"late $l\"; "
      "else echo \"fresh $l\"; fi; done"));

  std::stop_source stop;
  std::expected<std::string, ChannelError> abandoned;
  // The timeout is far longer than the two seconds the worker sleeps, so only the stop can end
  // this exchange early.
  std::jthread caller([&] { abandoned = ask(ch, "one", 60s, stop.get_token()); });
  {
    std::ifstream received(fifo);  // blocks until the worker holds the request
    std::string l;
    std::getline(received, l);
    ASSERT_EQ(l, "got");
  }
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, Kind::Cancelled);

  // Had the first worker been kept, its "late one" would arrive here as the answer to the second
  // request.
  EXPECT_EQ(ask(ch, "two").value(), "fresh two\n");
  EXPECT_EQ(spawns(), 2);
}

TEST_F(ChannelTest, StopBeforeTheExchangeLeavesTheWorkerAlone) {
  JsonLinesChannel ch(worker(kEcho));
  ASSERT_TRUE(ask(ch, "a"));
  std::stop_source stop;
  stop.request_stop();
  // The stop is already requested, so the line is never sent. The next reply being c, not b, and
  // the single spawn show that the worker was left untouched.
  auto r = ask(ch, "b", 10s, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  EXPECT_EQ(ask(ch, "c").value(), "c\n");
  EXPECT_EQ(spawns(), 1);
}

}  // namespace
}  // namespace velmora::common
