/*
 * Finds phrases of an explanation that do not occur in the text of the bound nodes.
 * append_surface_text gathers that text node by node, and check_explanation_consistency then
 * compares the two. The explanation is split at blanks, each piece is trimmed at both ends, and
 * capitalised neighbours are grouped into runs before lookup. Both sides pass through
 * lower_case_full, so case does not matter. Text is decoded as UTF-8, but lengths are counted in
 * bytes.
 */
#include "velmora_claims/findings_consistency.hpp"

#include <algorithm>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "velmora_claims/node_text.hpp"

namespace velmora::claims {

namespace {

// A negative code point is a malformed byte: neither blank nor word.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  // U8_NEXT reads at least one byte even when the input is malformed, so loops that step with it
  // always end. The caller must make sure that i is below the size.
  UChar32 c = 0;
  auto len = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(s.data(), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Moves i back to the start of the code point before it; i must be above zero.
UChar32 prev_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  U8_PREV(s.data(), 0, pos, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool is_blank(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  // The hyphen counts as a word character, so trimming leaves it in place even at the edge of a
  // piece. An underscore does not count.
  if (c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open. The returned pieces are views into the text and must not
  // outlive it.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    // next_cp has already moved i past the blank, so the piece is cut at the saved position, which
    // also works for blanks of several bytes.
    if (is_blank(next_cp(text, i))) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Cuts only the ends: "(AB-12)," becomes "AB-12", and "a_b" stays whole. A piece with no word
// character comes back empty.
std::string_view trim_non_word(std::string_view piece) {
  std::size_t begin = 0;
  while (begin < piece.size()) {
    std::size_t next = begin;
    if (is_word_char(next_cp(piece, next))) break;
    begin = next;
  }
  std::size_t end = piece.size();
  while (end > begin) {
    std::size_t prev = end;
    if (is_word_char(prev_cp(piece, prev))) break;
    end = prev;
  }
  return piece.substr(begin, end - begin);
}

bool is_stop_word(std::string_view word) {
  const auto& stops = finding_stop_words();
  return std::ranges::any_of(stops, [&](std::string_view s) { return s.size() == word.size() && s == word; });
}

}  // namespace

std::string_view to_string(L4Status s) {
  switch (s) {
    case L4Status::Consistent: return "consistent";
    case L4Status::Divergent: return "divergent";
    case L4Status::Skipped: return "skipped";
  }
  return "skipped";
}

const std::vector<std::string_view>& finding_stop_words() {
  static const std::vector<std::string_view> words = {
      "the",   "a",     "an",    "and",   "or",    "but",  "is",    "are",  "was",    "were",   "be",   "been",
      "being", "have",  "has",   "had",   "do",    "does", "did",   "of",   "in",     "on",     "at",   "to",
      "for",   "with",  "by",    "from",  "as",    "this", "that",  "these", "those", "it",     "its",  "if",
      "then",  "than",  "so",    "not",   "no",    "yes",  "we",    "you",  "they",   "i",      "he",   "she",
      "her",   "his",   "their", "our",   "your",  "any",  "some",  "all",  "each",   "such",   "would", "could",
      "should", "will", "shall", "may",   "might", "must", "into",  "onto", "upon",   "via",    "per"};
  return words;
}

std::string lower_case_full(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen text, hence the spare bytes. Nine "İ" take 18 bytes and need 27, but
  // the buffer holds 26, so the first attempt overflows.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const auto n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                        static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt fits exactly. The
      // missing terminator is then only a warning, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

void append_surface_text(std::string& surface, const hypergraph_core::Node& node) {
  auto text = text_attr(node);
  if (!text) return;
  surface += *text;
  // The blank keeps the last word of one node from fusing with the first word of the next.
  surface += ' ';
}

void flush_phrase_run(std::vector<std::string>& run, std::vector<std::string>& phrases) {
  if (run.empty()) return;
  std::string joined;
  for (const auto& w : run) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // Cleared before the filter below, so a rejected run cannot leak into the next one.
  run.clear();
  std::string phrase = lower_case_full(joined);
  if (phrase.size() < 3 || is_stop_word(phrase)) return;
  phrases.push_back(std::move(phrase));
}

std::vector<std::string> extract_explanation_phrases(std::string_view explanation) {
  std::vector<std::string> run;
  std::vector<std::string> phrases;
  for (auto piece : split_blanks(explanation)) {
    const auto word = trim_non_word(piece);
    // A short word also ends the run: "Vitamin D Intake" gives "vitamin" and "intake", not one
    // phrase.
    if (word.size() < 3) {  // also an empty word
      flush_phrase_run(run, phrases);
      continue;
    }
    std::string lower = lower_case_full(word);
    // Tested in lower case, so a capitalised "The" splits a run as well.
    if (is_stop_word(lower)) {
      flush_phrase_run(run, phrases);
      continue;
    }
    // Only ASCII capitals open or extend a run; a word starting with "É" is taken alone. The run
    // keeps the original spelling until it is flushed.
    if (word.front() >= 'A' && word.front() <= 'Z') {
      run.emplace_back(word);
      continue;
    }
    // The run must end before this word is added: "Figure Two shows growth" yields "figure two",
    // "shows" and "growth".
    flush_phrase_run(run, phrases);
    phrases.push_back(std::move(lower));
  }
  flush_phrase_run(run, phrases);
  // unique removes only adjacent repeats, so the sort has to come first.
  std::ranges::sort(phrases);
  phrases.erase(std::unique(phrases.begin(), phrases.end()), phrases.end());
  return phrases;
}

L4Result check_explanation_consistency(std::string_view explanation, std::string_view surface) {
  auto phrases = extract_explanation_phrases(explanation);
  if (phrases.empty()) return {};
  const std::string haystack = lower_case_full(surface);
  L4Result result{.status = L4Status::Consistent, .divergent_phrases = {}};
  // The phrases arrive sorted and are filtered in order, so the divergent ones stay sorted. With
  // an empty surface every phrase is divergent.
  for (auto& p : phrases)
    if (haystack.find(p) == std::string::npos) result.divergent_phrases.push_back(std::move(p));
  if (!result.divergent_phrases.empty()) result.status = L4Status::Divergent;
  return result;
}

}  // namespace velmora::claims
