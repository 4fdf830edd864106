// Metadata-service answers nested past the limit read as malformed, each the
// way its fetcher already treats a body it cannot parse.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "velmora_cite/crossref.hpp"
#include "velmora_cite/google_books.hpp"
#include "velmora_cite/open_library.hpp"
#include "velmora_cite/unpaywall.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::cite {
namespace {

constexpr std::string_view kIsbn = "9780262033848";

TEST(ServiceBodyNesting, EveryReaderTakesTheLimitAndRefusesTenHundredAndThousandTimesPastIt) {
  struct Reader {
    const char* name;
    // The body with `deep` in a member the reader does not otherwise need.
    std::string (*body)(const std::string& deep);
    std::function<bool(std::string_view)> parses;
  };
  const Reader readers[] = {
      {"crossref", [](const std::string& d) { return R"({"message":{"title":["T"],"x":)" + d + "}}"; },
       [](std::string_view b) { return parse_crossref_envelope(b).has_value(); }},
      {"open library",
       [](const std::string& d) { return R"({"ISBN:9780262033848":{"title":"T","x":)" + d + "}}"; },
       [](std::string_view b) { return parse_openlibrary_answer(b, kIsbn).has_value(); }},
      {"google books",
       [](const std::string& d) { return R"({"items":[{"volumeInfo":{"title":"T","x":)" + d + "}}]}"; },
       [](std::string_view b) { return parse_google_books_answer(b).has_value(); }},
      {"unpaywall",
       [](const std::string& d) { return R"({"best_oa_location":{"url_for_pdf":"http://x/a.pdf"},"x":)" + d + "}"; },
       [](std::string_view b) { return parse_unpaywall_answer(b).has_value(); }},
  };
  // The member sits two or three levels down already; these fit under 128.
  const std::string shallow = repeat("[", 100) + repeat("]", 100);
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.parses(r.body(shallow))) << "a deep but allowed body";
    for (std::size_t times : {10, 100, 1000}) {
      SCOPED_TRACE(times);
      const std::size_t depth = 128 * times;
      EXPECT_FALSE(r.parses(r.body(repeat("[", depth) + repeat("]", depth))));
      EXPECT_FALSE(r.parses(r.body(repeat(R"({"a":)", depth) + "1" + repeat("}", depth))));
      EXPECT_FALSE(r.parses(r.body(repeat("[", depth))));
    }
    EXPECT_FALSE(r.parses(r.body("1") + std::string(1, '\0') + "x")) << "NUL after the body";
  }
}

}  // namespace
}  // namespace velmora::cite
