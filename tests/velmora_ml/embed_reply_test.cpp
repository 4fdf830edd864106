// The streaming reader of embed_text replies against the tree decoding it
// replaced: the same replies, whole or cut into pieces of any size, give the
// same vectors (bit for bit) and the same failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "velmora_ml/internal/embed_reply.hpp"
#include "velmora_ml/internal/ml_wire.hpp"

namespace velmora::ml {
namespace {

// A reply line handed out `piece` bytes at a time.
class Pieces final : public common::LineSource {
 public:
  // Only a view is held, so the text must outlive this object. The piece size must be above zero,
  // or next() would return empty spans without moving on.
  Pieces(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  std::span<const char> next() override {
    // The last piece is cut to what remains: 10 bytes in pieces of 7 come out as 7, then 3, then
    // an empty span on each further call.
    const std::size_t n = std::min(piece_, text_.size() - at_);
    std::span<const char> out(text_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Writes each float as the hex of its bits, so that results compare exactly: 0 gives 00000000 and
// -0 gives 80000000, which a comparison of floats would call equal. Brackets keep the vectors
// apart and make an empty one visible, so [[1],[]] becomes "vectors [ 3f800000 ] [ ]".
std::string bits(const std::vector<Embedding>& vectors) {
  std::string out = "vectors";
  for (const auto& v : vectors) {
    out += " [";
    for (float f : v) {
      // A space, eight hex digits and the terminator take 10 bytes.
      char buf[16];
      std::snprintf(buf, sizeof buf, " %08x", std::bit_cast<std::uint32_t>(f));
      out += buf;
    }
    out += " ]";
  }
  return out;
}

// The kind is part of the text, so two errors with the same message but different kinds do not
// compare equal.
std::string exchange_error(const MlError& e) {
  return "exchange " + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
}

// Reduces the tree path to one string: an exchange error if the reply cannot be taken, a decode
// error if its result does not fit the record, otherwise the bits of the vectors. streamed_outcome
// uses the same three forms, which lets the tests compare the two paths with a plain string
// comparison.
std::string tree_outcome(std::string_view line, std::uint64_t id) {
  auto r = internal::take_reply_result(line, id);
  if (!r) return exchange_error(r.error());
  auto d = internal::decode_embed_response(*r);
  if (!d) return "decode: " + d.error();
  return bits(d->embeddings);
}

// The streaming reader does both stages in one call and returns a result inside a result: the
// outer one fails for the exchange, the inner one for the decoding. They must be tested in that
// order, since the inner one exists only when the outer one succeeded. `kept` limits how much of
// the line is held for error messages.
std::string streamed_outcome(std::string_view line, std::uint64_t id, std::size_t piece, std::size_t kept) {
  Pieces source(line, piece);
  auto r = internal::read_embed_reply(source, id, 4, kept);
  if (!r) return exchange_error(r.error());
  if (!*r) return "decode: " + r->error();
  return bits((*r)->vectors.split());
}

// nested(2) is "[[]]". Inside the reply object, nested(127) reaches a depth of 128 and stands
// among the replies that parse, while nested(128) reaches 129 and stands among the lines that are
// not JSON.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(EmbedReply, StreamedReadingMatchesTheTreeDecoding) {
  const std::string ok = R"("model":"m","dim":384)";
  // The rows carry no expected outcome; the tree path supplies it, so a row can be added without
  // working out its answer. Raw literals do not turn \n into a newline, which is why the line end
  // is a separate ordinary literal. The row with a NUL byte gives its length, 11, because a string
  // built from the bare literal would stop at the NUL.
  const std::vector<std::string> replies = {
      // Numbers of every form, as the tree turned them into floats.
      R"({"id":7,"result":{"embeddings":[[0.1,-0,-0.0,0,1e-3,5,1E2,2.5e+1,3.4028235e38,3.4028236e38,3.5e38,-3.5e38,)"
      R"(1e-50,1e-400,-1e-400,123456789012,-9223372036854775808,9223372036854775808,18446744073709551615,)"
      R"(18446744073709551616,-9223372036854775809,0.1000000000000000055511151231257827,)"
      R"(1.00000005960464477539062500001,16777217,1.401298464324817e-45,7e-46,)"
      R"(3.4028235677973362e38,3.4028235677973366e38,-3.4028235e38,-3.4028236e38,-3.4028235677973362e38,)"
      R"(-3.4028235677973366e38,340282356779733623858607532500980858880,340282356779733661637539395458142568448]],)" +
          ok + "}}\n",
      R"({"id":7,"result":[[[1,2],[3],[]],"m",2]})" "\n",
      R"({"id":7,"result":{"embeddings":[],"model":"m","dim":0}})" "\n",
      R"({"result":{"dim":1,"x":{"a":[1,{"b":null}]},"model":"m","embeddings":[[1]]},"extra":[true,false,null],"id":7})" "\n",
      // A member the record reads, repeated, is refused: the first one met
      // is named, before anything missing or mistyped.
      R"({"id":7,"result":{"embeddings":[[1]],"embeddings":[[2,3]],"model":"m","dim":2}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":1,"dim":2}})" "\n",
      R"({"id":7,"result":{"embeddings":[["x"]],"embeddings":[[2]],"model":5,"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"dim":1,"model":"m","model":"n","dim":2,"embeddings":[[1]]}})" "\n",
      R"({"id":7,"result":{"model":"a","model":"b"}})" "\n",
      // Repeats the record does not read are ignored with their members.
      R"({"id":7,"result":{"x":1,"x":2,"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"x":{"dim":1,"dim":2},"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":[[[1]],{"model":1,"model":2},1]})" "\n",
      // A repeated member of the reply itself keeps its last value; a repeat
      // inside any `result` given still counts.
      R"({"id":1,"id":7,"result":{"embeddings":[[2]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":5,"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":1},"result":{"embeddings":[[9,8]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"dim":1,"dim":1},"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"dim":1,"dim":1},"result":[[[1]],"m",1]})" "\n",
      // White space: JSON's between tokens, Unicode's at the ends, a byte-order mark.
      " \t\xC2\xA0{ \"id\" : 7 , \"result\" : { \"embeddings\" : [ [ 1 , 2 ] , [ ] ] , \"model\" : \"m\" , \"dim\" : 1 } } "
      "\xE3\x80\x80\r\n",
      "\xEF\xBB\xBF{\"id\":7,\"result\":{\"embeddings\":[[1]]," + ok + "}}\n",
      "\x0B{\"id\":7,\"result\":{\"embeddings\":[[1]]," + ok + "}}\x0C\n",
      R"({"\u0069d":7,"result":{"embed\u0064ings":[[1]],"model":"\ud83d\ude00\n\"","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":1}})",  // the stream's last line
      R"({"id":7,"x":)" + nested(127) + R"(,"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      // Bytes that are not UTF-8, wherever they are.
      "{\"id\":7,\"result\":{\"embeddings\":[[1]],\"model\":\"\xff\",\"dim\":1}}\n",
      "{\"id\":7 x \xC0\x80}\n",
      "{\"id\":7,\"result\":{\"embeddings\":[[1]],\"model\":\"\xED\xA0\x80\",\"dim\":1}}\n",
      "{\"id\":7,\"result\":null}\xE2\x82",
      // Lines that are not JSON.
      "not json\n", "\n", "   \n", R"({"id":7,"result":{"embeddings":[[1,2)",
      R"({"id":7,"result":null} x)" "\n", std::string("{\"id\":7,\0}\n", 11), R"({"id":7,"result":[1,]})" "\n",
      R"({"id":7,"result":{"embeddings":[[01]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1.]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[.5]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1e]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[+1]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1e400]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[-1e400]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"\ud800","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"\udc00x","dim":1}})" "\n",
      "{\"id\":7,\"result\":{\"embeddings\":[[1]],\"model\":\"a\tb\",\"dim\":1}}\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"\q","dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[tru]],"model":"m","dim":1}})" "\n",
      R"({"id":7 "result":1})" "\n", R"({"id":7,"result":1,})" "\n", R"({7:1})" "\n",
      "\xEF\xBB{\"id\":7}\n", "{\"id\":7}\xC2\xA0x\n",
      R"({"id":7,"x":)" + nested(128) + "}\n",
      R"({"id":7,"result":{"embeddings":[)" + nested(127) + "]}}\n",
      // The id, the error, the result.
      R"({"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":8,"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":-0,"result":null})" "\n", R"({"id":7.0,"result":null})" "\n", R"({"id":"7","result":null})" "\n",
      R"([7])" "\n", R"(7)" "\n",
      R"({"id":7,"error":{"message":"boom"},"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":7,"error":{"message":5}})" "\n", R"({"id":7,"error":"x"})" "\n",
      R"({"id":7,"error":null,"result":{"embeddings":[[1]],"model":"m","dim":1}})" "\n",
      R"({"id":7})" "\n", R"({"id":7,"error":null})" "\n",
      // Results that do not decode.
      R"({"id":7,"result":5})" "\n", R"({"id":7,"result":"s"})" "\n", R"({"id":7,"result":null})" "\n",
      R"({"id":7,"result":1.5})" "\n", R"({"id":7,"result":true})" "\n",
      R"({"id":7,"result":{"model":"m","dim":1}})" "\n", R"({"id":7,"result":{"embeddings":[[1]],"dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m"}})" "\n",
      R"({"id":7,"result":{"embeddings":5,"dim":1}})" "\n",
      R"({"id":7,"result":[[[1]],"m"]})" "\n", R"({"id":7,"result":[[[1]],"m",1,2]})" "\n", R"({"id":7,"result":[]})" "\n",
      R"({"id":7,"result":{"embeddings":{},)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":"x",)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1],2],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1],2.5,"x"],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1,"x"]],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1,[2]]],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1,{"a":1}],[null]],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[null]],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[true]],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1,"x"],5],)" + ok + "}}\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":5,"dim":1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":null,"dim":"x"}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":-1}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":1.0}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":1e2}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":4294967296}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":4294967295}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":"3"}})" "\n",
      R"({"id":7,"result":{"embeddings":[[1]],"model":"m","dim":{"b":[1, 2],"a":"\u00e9"}}})" "\n",
      R"({"id":7,"result":["x","m",-2]})" "\n",
  };
  for (const auto& line : replies) {
    SCOPED_TRACE(line);
    const std::string want = tree_outcome(line, 7);
    // Only a line that fails to parse may give different messages on the two paths, and it is
    // recognised by this phrase in the tree's message.
    const bool not_json = want.find("non-JSON response: ") != std::string::npos;
    // Single bytes put a cut inside every multi-byte character, escape and longer number, so state
    // has to survive from one piece to the next. The last size is larger than the line, which
    // hands it over in one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                              line.size() + 1}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      // Kept whole, a broken line is reported exactly as before.
      EXPECT_EQ(streamed_outcome(line, 7, piece, internal::kKeptReplyBytes), want);
      // Not kept: every outcome but the parser's own message is the same.
      const std::string alone = streamed_outcome(line, 7, piece, 0);
      if (not_json) {
        // The phrase is 19 characters long, so the prefix compared runs to its end. The error kind
        // and everything up to the parser's own words must match; only what follows may differ.
        EXPECT_TRUE(alone.starts_with(want.substr(0, want.find("non-JSON response: ") + 19))) << alone;
      } else {
        EXPECT_EQ(alone, want);
      }
    }
  }
}

// The table above holds the two paths to each other; these hold both to
// the refusal a repeated member gets.
TEST(EmbedReply, ARepeatedMemberIsNamedOnBothPaths) {
  struct Row {
    const char* result;
    const char* want;
  };
  // The first three rows repeat a member the record reads and must fail with its name, even where
  // both values are the same, as with `dim`. The last repeats an unread member and must still
  // decode; 3f800000 is the float 1.
  const Row rows[] = {
      {R"({"embeddings":[[1]],"embeddings":[[2,3]],"model":"m","dim":2})", "decode: duplicate field `embeddings`"},
      {R"({"embeddings":[[1]],"model":"m","model":"m","dim":1})", "decode: duplicate field `model`"},
      {R"({"dim":1,"embeddings":[[1]],"model":"m","dim":1})", "decode: duplicate field `dim`"},
      {R"({"x":1,"x":2,"embeddings":[[1]],"model":"m","dim":1})", "vectors [ 3f800000 ]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.result);
    const std::string line = std::string(R"({"id":7,"result":)") + r.result + "}\n";
    EXPECT_EQ(tree_outcome(line, 7), r.want);
    // These replies are all valid JSON, so the outcome may depend neither on how the line is cut
    // nor on whether it is kept.
    for (std::size_t piece : {std::size_t{1}, line.size()}) {
      EXPECT_EQ(streamed_outcome(line, 7, piece, internal::kKeptReplyBytes), r.want);
      EXPECT_EQ(streamed_outcome(line, 7, piece, 0), r.want);
    }
  }
}

// A float32 writer prints FLT_MAX as 3.4028235e38; only from the midpoint
// between FLT_MAX and 2^128 (2^128 - 2^103) on does a double round to
// infinity.
TEST(EmbedReply, NumbersNearTheFloatLimitReadAsTheNearestFloat) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* text;
    float want;
  };
  // FLT_MAX is (2^24 - 1) * 2^104, whose last significand bit is odd, so rounding half to even
  // sends the exact midpoint up to infinity. Doubles of this size are 2^75 apart, and the rows
  // ending in 62e38 and 66e38 are neighbours on either side of that step. The last row is the
  // largest subnormal float, which must be neither flushed to zero nor rounded up to the smallest
  // normal one.
  const Row rows[] = {
      {"3.4028235e38", kMax},
      {"3.4028234663852886e38", kMax},  // FLT_MAX itself
      {"3.4028235677973362e38", kMax},  // the last double below the midpoint
      {"340282356779733623858607532500980858880", kMax},
      {"3.4028235677973366e38", kInf},  // the midpoint, 2^128 - 2^103
      {"340282356779733661637539395458142568448", kInf},
      {"3.4028236e38", kInf},
      {"1e300", kInf},
      {"-3.4028235e38", -kMax},
      {"-3.4028235677973362e38", -kMax},
      {"-3.4028235677973366e38", -kInf},
      {"-3.4028236e38", -kInf},
      {"1.1754942e-38", 1.1754942e-38f},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string line =
        std::string(R"({"id":7,"result":{"embeddings":[[)") + r.text + R"(]],"model":"m","dim":1}})" "\n";
    // One vector of one number: kMax reads "vectors [ 7f7fffff ]" and kInf "vectors [ 7f800000 ]",
    // so being off by a single step shows.
    const std::string want = bits({{r.want}});
    EXPECT_EQ(tree_outcome(line, 7), want);
    // Pieces of 3 bytes cut through the digits, so the number has to be put together across pieces
    // before it is rounded.
    for (std::size_t piece : {std::size_t{3}, line.size()}) EXPECT_EQ(streamed_outcome(line, 7, piece, 0), want);
  }
}

TEST(EmbedReply, ALongBrokenLineNamesThePlaceOfTheFaultAndItsFirstBytes) {
  std::string line = R"({"id":7,"result":{"embeddings":[)";
  // Each round adds 11 bytes, so the fault lies far beyond the 16 bytes kept and its place cannot
  // be found from them.
  for (int i = 0; i < 200; ++i) line += "[0.25,0.5],";
  line += "[0.25,oops]]}}\n";
  Pieces source(line, 5);
  auto r = internal::read_embed_reply(source, 7, 0, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MlError::Kind::Protocol);
  // Bytes are counted from 1 and the total includes the newline. The opening takes 32 bytes, the
  // loop adds 2200 and "[0.25," adds 6, so the message must say "at byte 2239 of 2247". To know
  // the total, the reader has to count on past the fault to the end of the line.
  const std::string at = "at byte " + std::to_string(line.find("oops") + 1) + " of " + std::to_string(line.size());
  EXPECT_NE(r.error().message().find(at), std::string::npos) << r.error().message();
  // The message shows the kept bytes with their quotes escaped, so the backslashes in this raw
  // literal are really part of the expected text.
  EXPECT_NE(r.error().message().find(R"(: "{\"id\":7,\"result\"" (the first 16 bytes))"), std::string::npos)
      << r.error().message();
}

// A number too large for a double is quoted in the message cut as the
// line is, so a line of megabytes of digits gives a message of bounded size.
TEST(EmbedReply, ALongNumberThatOverflowsIsQuotedCut) {
  // A 9 with 5000 zeros has 5001 digits and is far beyond the largest double, about 1.8e308. The
  // number is well formed, so it is its size that makes the line fail.
  const std::string digits = "9" + std::string(5000, '0');
  const std::string line = R"({"id":7,"result":{"embeddings":[[)" + digits + R"(]],"model":"m","dim":1}})" "\n";
  Pieces source(line, 64);
  // The limit of 16 applies to the quoted number as well as to the line, which leaves the 9 and 15
  // zeros in the message.
  auto r = internal::read_embed_reply(source, 7, 0, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MlError::Kind::Protocol);
  const std::string& message = r.error().message();
  EXPECT_NE(message.find("number overflow parsing '9000000000000000' (the first 16 of 5001 bytes) at byte "),
            std::string::npos)
      << message;
  // Both quotes are cut, so the message stays short although the number alone has 5001 bytes.
  EXPECT_LT(message.size(), 200u) << message;
}

}  // namespace
}  // namespace velmora::ml
