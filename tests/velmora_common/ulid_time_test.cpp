/*
 * Pins down the text forms of ULIDs and RFC 3339 times, and the layout of error reports. The ULID
 * tests go from text to id and back, then mint ids in forked processes and gather them over pipes
 * to look for repeats. The time tests format one base instant with different fractions and parse
 * other spellings of a single instant. Apart from the fork test, which mints once in the parent
 * before forking, no test needs an earlier step of another.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include "velmora_common/error_chain.hpp"
#include "velmora_common/time.hpp"
#include "velmora_common/ulid.hpp"

namespace velmora::common {
namespace {

TEST(Ulid, ParseTable) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    // Read just for rows that must fail; the accepted rows leave it value-initialized and it means
    // nothing there.
    UlidDecodeError err;
  } rows[] = {
      {"upper", "01ARZ3NDEKTSV4RRFFQ69G5FAV", true, {}},
      {"lower", "01arz3ndektsv4rrffq69g5fav", true, {}},
      {"25 chars", "01ARZ3NDEKTSV4RRFFQ69G5FA", false, UlidDecodeError::InvalidLength},
      {"27 chars", "01ARZ3NDEKTSV4RRFFQ69G5FAVX", false, UlidDecodeError::InvalidLength},
      {"contains U", "01ARZ3NDEKTSV4RRFFQ69G5FAU", false, UlidDecodeError::InvalidChar},
      {"contains I", "01ARZ3NDEKTSV4RRFFQ69G5FAI", false, UlidDecodeError::InvalidChar},
      {"contains l", "01ARZ3NDEKTSV4RRFFQ69G5FAl", false, UlidDecodeError::InvalidChar},
      {"contains O", "O1ARZ3NDEKTSV4RRFFQ69G5FAV", false, UlidDecodeError::InvalidChar},
      {"leading blank", " 1ARZ3NDEKTSV4RRFFQ69G5FAV", false, UlidDecodeError::InvalidChar},
      // Thirteen two-byte characters make 26 bytes: a character error.
      {"13 two-byte chars", [] { std::string s; for (int i = 0; i < 13; ++i) s += "\xC3\xA9"; return s; }(),
       false, UlidDecodeError::InvalidChar},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ulid_parse(r.text);
    // This has to stop the test on a mismatch, because error() below may be called only on a
    // result that holds no value.
    ASSERT_EQ(got.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(got.error(), r.err);
    }
  }
  // Parsing takes either case, while formatting writes upper case.
  EXPECT_EQ(ulid_format(*ulid_parse("01arz3ndektsv4rrffq69g5fav")), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
}

// Twenty-six characters of five bits make 130 bits for a 128-bit id, so the first character has
// room for three. '8' is 01000, whose low three bits are 000, the same as '0'.
TEST(Ulid, FirstCharacterAboveSevenLosesTopBits) {
  EXPECT_EQ(*ulid_parse("81ARZ3NDEKTSV4RRFFQ69G5FAV"), *ulid_parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
}

// Canonical is what formatting the parsed id gives back.
TEST(Ulid, CanonicalTextIsTheFormatOfItsId) {
  std::string thirteen_wide;
  for (int i = 0; i < 13; ++i) thirteen_wide += "\xC3\xA9";
  for (const std::string& text : std::vector<std::string>{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FAv",
                           "7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "00000000000000000000000000",
                           "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAU", "O1ARZ3NDEKTSV4RRFFQ69G5FAV", "",
                           thirteen_wide}) {
    SCOPED_TRACE(text);
    auto parsed = ulid_parse(text);
    // A failed parse makes the right side false before anything is dereferenced. Lower-case text
    // parses but formats in upper case, and a leading '8' comes back as '0', so neither is
    // canonical.
    EXPECT_EQ(ulid_is_canonical(text), parsed && ulid_format(*parsed) == text);
  }
}

TEST(Ulid, MintedSortByTimeAndRoundTrip) {
  // The earlier id gets the larger random part, so the order below holds only if the time comes
  // first in the text.
  auto a = ulid_from_parts(1000, 12345), b = ulid_from_parts(1001, 0);
  EXPECT_LT(ulid_format(a), ulid_format(b));
  for (int i = 0; i < 100; ++i) {
    auto id = ulid_mint();
    auto text = ulid_format(id);
    // The first character carries three bits, hence at most 7.
    ASSERT_LE(text[0], '7');
    EXPECT_EQ(*ulid_parse(text), id);
  }
}

// Processes released at the same instant, each a copy of one parent that
// had already minted on this thread: every id's 80 random bits are its own,
// whatever generator state the copies inherited.
TEST(Ulid, ProcessesStartedTogetherMintDifferentIds) {
  (void)ulid_mint();
  constexpr int kChildren = 4;
  // Sixteen bytes for each of 32 ids make 512, which POSIX lets a pipe take in one write, so a
  // child can finish before the parent reads.
  constexpr int kIds = 32;
  // Nothing is written to this pipe. A child's read ends when the last write end closes, so each
  // child must close its inherited copy or it would wait on itself.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < kChildren; ++c) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // returns once the parent closes its end
      std::array<unsigned char, 16 * kIds> buf{};
      for (int i = 0; i < kIds; ++i) {
        const u128 v = ulid_mint().value;
        // Lowest byte first; the parent rebuilds the value from byte 15 down to 0.
        for (int b = 0; b < 16; ++b) buf[16 * i + b] = static_cast<unsigned char>(v >> (8 * b));
      }
      // The child leaves through _exit, which skips the exit handlers and buffered output it
      // inherited and keeps it from running the rest of the test.
      const bool sent = ::write(out[1], buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
      ::_exit(sent ? 0 : 1);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once

  // The 48 time bits are masked off, since two ids from different milliseconds would differ even
  // if their random parts were equal.
  const u128 mask80 = (u128{1} << 80) - 1;
  std::set<u128> random_parts;
  for (auto [pid, fd] : children) {
    std::array<unsigned char, 16 * kIds> buf{};
    std::size_t got = 0;
    // A pipe read may return less than was asked for. End of file or an error leaves the loop
    // early, and the length check below then fails.
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked after the close and the wait, so this child has been reaped even when the test stops
    // here.
    ASSERT_EQ(got, buf.size());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < kIds; ++i) {
      u128 v = 0;
      for (int b = 15; b >= 0; --b) v = v << 8 | buf[16 * i + b];
      random_parts.insert(v & mask80);
    }
  }
  // A repeat would collapse in the set and leave fewer than 4 * 32 = 128.
  EXPECT_EQ(random_parts.size(), std::size_t{kChildren * kIds});
}

TEST(Rfc3339, FractionRule) {
  using namespace std::chrono;
  SysNanos base{seconds{1700000000}};
  struct Row {
    long long ns;
    const char* want;
  } rows[] = {
      {0, "2023-11-14T22:13:20Z"},
      {5'000'000, "2023-11-14T22:13:20.005Z"},
      {5'000, "2023-11-14T22:13:20.000005Z"},
      {500, "2023-11-14T22:13:20.000000500Z"},
      {120'000'000, "2023-11-14T22:13:20.120Z"},
  };
  // The fraction is absent, or has three, six or nine digits, whichever is the shortest that loses
  // nothing: 120 ms gives .120, not .12.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(format_rfc3339(base + nanoseconds{r.ns}), r.want);
  }
  EXPECT_EQ(format_rfc3339(base, UtcSuffix::PlusZero), "2023-11-14T22:13:20+00:00");
}

TEST(Rfc3339, ParseAcceptsOffsetsAndRefusesJunk) {
  auto want = *parse_rfc3339("2023-11-14T22:13:20.5Z");
  // 00:13:20.5 on the 15th, two hours ahead of UTC, is 22:13:20.5 on the 14th.
  EXPECT_EQ(*parse_rfc3339("2023-11-15T00:13:20.5+02:00"), want);
  EXPECT_EQ(*parse_rfc3339("2023-11-14t22:13:20.500z"), want);
  for (const char* bad : {"2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zx", "2023-02-30T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rfc3339(bad).has_value());
  }
}

TEST(ErrorChain, ReportListsCauses) {
  // Each context wraps what was there, so the last one added is the message and the original error
  // comes last in flat().
  auto e = ErrorChain("disk full").context("write manifest").context("persist index");
  EXPECT_EQ(e.message(), "persist index");
  EXPECT_EQ(e.flat(), "persist index: write manifest: disk full");
  EXPECT_EQ(ErrorChain("x").report(), "Error: x");
  EXPECT_EQ(ErrorChain("inner").context("outer").report(), "Error: outer\n\nCaused by:\n    inner");
  EXPECT_EQ(ErrorChain("a\nb").context("outer").report(), "Error: outer\n\nCaused by:\n    a\n    b");
  ErrorChain many("top");
  // Eleven causes bring in a two-digit index, which shows that numbers are right-aligned: five
  // blanks before 0, four before 10. A single cause, as above, gets no number.
  for (int i = 0; i < 11; ++i) many.caused_by("c" + std::to_string(i));
  auto r = many.report();
  EXPECT_NE(r.find("\n     0: c0\n"), std::string::npos);
  EXPECT_NE(r.find("\n    10: c10"), std::string::npos);
}

}  // namespace
}  // namespace velmora::common
