#include <unicode/uchar.h>

#include "velmora_common/utf8.hpp"
#include "velmora_rag/internal/words.hpp"
#include "velmora_rag/words.hpp"

namespace velmora::rag {

namespace {

// The FTS5 unicode61 tokenizer's default token characters: letters, numbers,
// private use, and non-spacing marks so that decomposed accents stay in the
// word. Where ICU's tables and SQLite's differ on a character, a quoted term
// simply becomes a short phrase; it still cannot change the query's syntax.
bool is_token_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_PRIVATE_USE_CHAR:
    case U_NON_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string_view> lexical_query_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    words.push_back(text.substr(start, end - start));
    start = std::string_view::npos;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = common::next_code_point(text, pos);
    // An ill-formed stretch decodes as U+FFFD (a symbol): it separates words,
    // so every word is well-formed UTF-8.
    if (is_token_char(c)) {
      if (start == std::string_view::npos) start = at;
    } else {
      flush(at);
    }
  }
  flush(text.size());
  return words;
}

std::vector<std::string> internal::lexical_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string_view word : lexical_query_words(text)) {
    std::string term;
    term.reserve(word.size());
    std::size_t pos = 0;
    while (pos < word.size()) {
      const char32_t c = common::next_code_point(word, pos);
      if (c < 0x80) {
        term += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        if (term.size() >= kMaxTermBytes) break;
        continue;
      }
      const auto folded = static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      char buf[4];
      std::size_t n = 0;
      if (folded < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (folded >> 6));
      } else if (folded < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (folded >> 12));
        buf[n++] = static_cast<char>(0x80 | ((folded >> 6) & 0x3F));
      } else {
        buf[n++] = static_cast<char>(0xF0 | (folded >> 18));
        buf[n++] = static_cast<char>(0x80 | ((folded >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((folded >> 6) & 0x3F));
      }
      buf[n++] = static_cast<char>(0x80 | (folded & 0x3F));
      // A term is cut before a character that would take it past the limit.
      if (term.size() + n > kMaxTermBytes) break;
      term.append(buf, n);
    }
    terms.push_back(std::move(term));
  }
  return terms;
}

}  // namespace velmora::rag
