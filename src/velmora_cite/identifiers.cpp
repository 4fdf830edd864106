/*
 * Brings DOIs, arXiv identifiers and ISBNs into a normal form each, so that common spellings of
 * one identifier compare equal, and turns a DOI into a URL path. The functions share no state;
 * ISBN-10 and ISBN-13 input both go through the same EAN-13 check digit routine.
 */
#include "velmora_cite/identifiers.hpp"

#include "velmora_http/http.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

constexpr std::string_view kResolverHost = "doi.org";

bool strip_prefix(std::string& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.erase(0, prefix.size());
  return true;
}

// Weights alternate 1 and 3 from the left: 978030640615 sums to 93, 93 % 10 is 3, so the digit is
// 7. Needs at least twelve ASCII digits; more are ignored, so a full ISBN-13 can be passed.
int ean13_check(std::string_view twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  int r = sum % 10;
  return r == 0 ? 0 : 10 - r;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view to_string(IdentifierKind kind) noexcept {
  switch (kind) {
    case IdentifierKind::Doi: return "doi";
    case IdentifierKind::Arxiv: return "arxiv";
    case IdentifierKind::Isbn: return "isbn";
    case IdentifierKind::Url: return "url";
  }
  return "url";
}

std::string normalise_doi(std::string_view text) {
  std::string s(common::trim_white_space(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string host(kResolverHost);
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", "https://dx." + host + "/",
                                    "http://dx." + host + "/", std::string("doi:")})
    if (strip_prefix(s, prefix)) break;
  return s;
}

std::string normalise_arxiv_id(std::string_view text) {
  std::string s(common::trim_white_space(text));
  for (std::string_view prefix : {"arXiv:", "arxiv:", "ArXiv:"})
    while (strip_prefix(s, prefix)) {
    }
  return s;
}

std::optional<std::string> normalise_isbn(std::string_view text) {
  std::string kept;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == 'X' || c == 'x') kept.push_back(c);
  // Hyphens and spaces are gone by now, so 0-306-40615-2 counts as ten characters and becomes
  // 9780306406157.
  if (kept.size() == 10) {
    std::string_view nine = std::string_view(kept).substr(0, 9);
    if (!all_digits(nine)) return std::nullopt;
    std::string out = "978";
    out += nine;
    out.push_back(static_cast<char>('0' + ean13_check(out)));
    return out;
  }
  if (kept.size() == 13) {
    if (!all_digits(kept) || kept[12] - '0' != ean13_check(kept)) return std::nullopt;
    return kept;
  }
  return std::nullopt;
}

std::string isbn_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<std::string> doi_url_path(std::string_view doi) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = doi.find('/', start);
    std::string_view segment = doi.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Percent-encoding leaves dots alone, so these segments must be refused before it:
    // 10.1000/../x gives none.
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return http::percent_encode(doi, "/");
}

}  // namespace velmora::cite
