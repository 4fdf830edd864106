/*
 * Pins how identifiers typed by users become the forms used for lookups. Each test is a table of
 * input and expected text, and std::nullopt marks an ISBN that is refused. The last test covers
 * turning a DOI into a URL path.
 */
#include <gtest/gtest.h>

#include "velmora_cite/identifiers.hpp"

namespace velmora::cite {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(NormaliseDoi, PrefixesCaseAndBlanks) {
  // Blanks are trimmed before the prefix is removed, not after, so "doi: 10.1000/x" keeps its
  // inner space. Only one prefix goes, and lowercasing leaves Ä alone.
  const TextCase cases[] = {
      {"  DOI:10.1000/ABC ", "10.1000/abc"},
      {"doi: 10.1000/x", " 10.1000/x"},
      {"HTTPS://DOI.ORG/10.1000/XYZ", "10.1000/xyz"},
      {"HTTPS://DX.DOI.ORG/10.1000/XYZ", "10.1000/xyz"},
      {"http://dx.doi.org/10.1/a", "10.1/a"},
      {"doi:https://doi.org/10.1/a", "https://doi.org/10.1/a"},
      {"doi:", ""},
      {" \u00a0\u2003 ", ""},
      {"10.1000/Ä", "10.1000/Ä"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_doi(c.in), c.out);
  }
}

TEST(NormaliseArxiv, PrefixesInOrder) {
  // Matching depends on case: ARXIV: stays.
  const TextCase cases[] = {
      {"arXiv:arXiv:2101.00001", "2101.00001"},
      {"ARXIV:2101.00001", "ARXIV:2101.00001"},
      {"ArXiv:arXiv:2101.00001", "arXiv:2101.00001"},
      {" 2101.00001v2 ", "2101.00001v2"},
      {"arxiv:hep-th/9901001", "hep-th/9901001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_arxiv_id(c.in), c.out);
  }
}

TEST(NormaliseIsbn, TenAndThirteenDigitForms) {
  // A ten-digit form gets a new check digit and its own is not verified: 0306406151 passes
  // although 2 would be right. For 978030640615 the weighted sum is 93, giving 7.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"978-0-306-40615-7", "9780306406157"},
      {"0-306-40615-2", "9780306406157"},
      {"0306406151", "9780306406157"},
      {"0-8044-2957-X", "9780804429573"},
      {"ISBN 978-3-16-148410-0", "9783161484100"},
      {"9780306406158", std::nullopt},
      {"97803064061", std::nullopt},
      {"978030640615", std::nullopt},
      {"03064X6152", std::nullopt},
      {"978030640615X", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_isbn(c.in), c.out);
  }
  EXPECT_EQ(isbn_digits("978-0-306-40615-X"), "978030640615");
}

TEST(DoiUrlPath, EncodesEverythingButSlashAndRefusesDotSegments) {
  // Only whole segments of "." or ".." are refused.
  EXPECT_EQ(doi_url_path("10.1000/a?b#c d%e"), "10.1000/a%3Fb%23c%20d%25e");
  EXPECT_EQ(doi_url_path("10.1002/(sici)1097"), "10.1002/%28sici%291097");
  EXPECT_EQ(doi_url_path("10.1000/a..b/.c"), "10.1000/a..b/.c");
  for (std::string bad : {"10.1000/../x", "10.1000/.", "..", "10.1/./a", "10.1/a/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(doi_url_path(bad));
  }
}

}  // namespace
}  // namespace velmora::cite
