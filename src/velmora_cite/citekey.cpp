/*
 * Finds an existing entry with the same DOI or ISBN, or else builds a free citekey for a new one.
 * Metadata becomes a CitekeyInput, whose surname, year and title tokens free_citekey joins and
 * tests against the entry files. The duplicate test before it has two forms: generate_citekey
 * walks the summaries for one entry, while CitekeyScan keeps them in maps for a run of entries.
 * Both compare through doi_key and isbn_key and must keep giving the same answer. After writing an
 * entry, the caller has to report it with added, or later choose calls miss it as a duplicate. A
 * chosen key is not reserved.
 */
#include "velmora_cite/citekey.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>


#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_summaries.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

constexpr std::array<std::string_view, 16> kStopwords = {"a",  "an", "on", "of", "in",  "at",  "to",   "by",
                                                         "or", "as", "is", "the", "for", "and", "with", "from"};

// Splits accented letters into a base letter and its marks, so that the ASCII filters below keep
// the "e" of "é". A letter with no decomposition, such as "ø", is lost there. When ICU reports a
// failure the text comes back unchanged.
icu::UnicodeString nfd(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString out = norm->normalize(s, status);
  return U_FAILURE(status) ? s : out;
}

// Words: maximal runs of code points that are not White_Space.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& cursor) {
  // Sets `next` to the offset after the code point whatever the answer is. U8_NEXT gives a
  // negative value for malformed bytes but still moves on, so they count as part of a word and the
  // loops always advance.
  auto is_space_at = [&](std::size_t i, std::size_t& next) {
    UChar32 c = 0;
    auto pos = static_cast<std::int32_t>(i);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos, static_cast<std::int32_t>(text.size()), c);
    next = static_cast<std::size_t>(pos);
    return c >= 0 && u_isUWhiteSpace(c);
  };
  // The cursor takes over `next` only when a loop's body runs, so it stops at the start of the
  // code point that ended the run. From 0 in " A  B" the word is "A" and the cursor ends at 2.
  std::size_t next = 0;
  while (cursor < text.size() && is_space_at(cursor, next)) cursor = next;
  if (cursor >= text.size()) return std::nullopt;
  std::size_t start = cursor;
  while (cursor < text.size() && !is_space_at(cursor, next)) cursor = next;
  return text.substr(start, cursor - start);
}

// Spaces and punctuation go the same way as accents: "Müller" gives "muller" and "O'Brien" gives
// "obrien". A text with no ASCII letter or digit after decomposition gives an empty string.
std::string ascii_fold_key(std::string_view text) {
  icu::UnicodeString d = nfd(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))));
  std::string out;
  for (std::int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    // Code points beyond the basic plane take two UTF-16 units, so the step is not always 1.
    i += U16_LENGTH(c);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Two DOIs are the same when they are equal with ASCII letters folded.
std::string doi_key(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Hyphens and spaces do not count, so "978-0-306-40615-7" equals "9780306406157", and a final "x"
// equals "X". The 10-digit and 13-digit forms of one book stay different.
std::string isbn_key(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> TitleTokenizer::next_title_token() {
  while (slots_ > 0) {
    auto word = next_word(title_, cursor_);
    if (!word) return std::nullopt;
    icu::UnicodeString lower =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word->data(), static_cast<std::int32_t>(word->size())));
    // The root locale keeps keys the same on every machine; Turkish rules would turn "I" into a
    // dotless letter that the ASCII filter drops.
    lower.toLower(icu::Locale::getRoot());
    std::string lower_utf8;
    lower.toUTF8String(lower_utf8);
    bool stop = false;
    for (std::string_view s : kStopwords) stop = stop || lower_utf8 == s;
    if (stop) continue;
    // Spent before the token is built, so a word without letters or digits still costs a slot.
    // "The Art of — Computer Programming" yields "art" and "com": the dash takes the second slot
    // and "Programming" is never reached.
    --slots_;
    icu::UnicodeString d = nfd(lower);
    std::string token;
    for (std::int32_t i = 0; i < d.length() && token.size() < 3;) {
      UChar32 c = d.char32At(i);
      i += U16_LENGTH(c);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        token.push_back(static_cast<char>(c));
    }
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

std::string surname_token(std::string_view surname) {
  std::string_view trimmed = common::trim_white_space(surname);
  std::size_t cursor = 0;
  // Counting stops at two, since only one word or several matters below.
  int words = 0;
  while (words < 2 && next_word(trimmed, cursor)) ++words;
  if (words == 0) return {};
  std::string token = ascii_fold_key(trimmed);
  // The cut applies to the folded text, without its spaces: "Consortium for Advanced Imaging"
  // becomes "consortiumforadv". A single word keeps its full length.
  if (words >= 2 && token.size() > 16) token.resize(16);
  return token;
}

namespace {

// The base key of `input`, or the first of its suffixed forms, whose entry
// file does not exist.
std::expected<CitekeyResult, CiteError> free_citekey(const std::filesystem::path& root, const CitekeyInput& input) {
  std::string base;
  auto push = [&](std::string_view token) {
    // Skipping empty tokens keeps the key free of leading and doubled hyphens. "Müller", 2019 and
    // "The Art of Computing" give "muller-2019-art-com".
    if (token.empty()) return;
    if (!base.empty()) base.push_back('-');
    base += token;
  };
  push(surname_token(input.surname));
  if (input.year != 0) push(std::to_string(input.year));
  TitleTokenizer titles(input.title);
  while (auto t = titles.next_title_token()) push(*t);
  if (base.empty())
    return std::unexpected(CiteError::InvalidCitekey{
        "metadata produced no surname / year / title tokens; refusing to write a keyless entry. Supply at least one "
        "of first-author surname, year, or a non-stopword title word."});

  // The disk is asked on each call, so a file written after a scan was read still counts as taken.
  if (!entry_exists(root, base)) return CitekeyNew{base};
  // With "muller-2019-art-com" taken, "muller-2019-art-com-a" is tried next, and so on up to "-z".
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string candidate = base + "-" + letter;
    if (!entry_exists(root, candidate)) return CitekeyNew{candidate};
  }
  return std::unexpected(CiteError::InvalidCitekey{"more than 26 collisions for base key " + base});
}

}  // namespace

CitekeyScan CitekeyScan::of(const std::filesystem::path& root) {
  CitekeyScan scan;
  scan.root_ = root;
  auto keys = list_entry_keys(root);
  if (!keys) {
    // Kept rather than returned, because of() has no error result; choose() reports it.
    scan.error_ = std::move(keys.error());
    return scan;
  }
  auto summaries = read_entry_summaries(root, *keys);
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (!summaries[i]) {
      // Every entry is still looked at: a broken file is never skipped.
      if (!scan.error_) scan.error_ = std::move(summaries[i].error());
      continue;
    }
    const EntrySummary& s = **summaries[i];
    if (s.doi) scan.note(scan.by_doi_, doi_key(*s.doi), (*keys)[i], s.key);
    if (s.isbn) scan.note(scan.by_isbn_, isbn_key(*s.isbn), (*keys)[i], s.key);
    if (!s.zotero_item_key.empty()) scan.linked_.insert(s.zotero_item_key);
  }
  return scan;
}

void CitekeyScan::note(std::unordered_map<std::string, First>& map, std::string id, const std::string& listed,
                       const std::string& recorded) {
  auto [at, fresh] = map.try_emplace(std::move(id), First{listed, recorded});
  // The smallest listed key wins whatever the order of arrival. If "adams-2021" is added after
  // "smith-2020" was read with the same DOI, it takes the place, as it would in a fresh walk in
  // key order.
  if (!fresh && listed < at->second.listed) at->second = First{listed, recorded};
}

// Leaves error_ alone, so a scan that could not read some entry keeps failing in choose() after
// additions.
void CitekeyScan::added(const std::string& key, const Metadata& metadata, const std::string& zotero_item) {
  if (metadata.doi) note(by_doi_, doi_key(*metadata.doi), key, key);
  if (metadata.isbn) note(by_isbn_, isbn_key(*metadata.isbn), key, key);
  if (!zotero_item.empty()) linked_.insert(zotero_item);
}

std::expected<CitekeyResult, CiteError> CitekeyScan::choose(const CitekeyInput& input,
                                                            const std::optional<std::string>& doi,
                                                            const std::optional<std::string>& isbn) const {
  // Comes before the lookup: an entry that could not be read might be the duplicate, so even a
  // match found elsewhere is not returned.
  if (error_) return std::unexpected(*error_);
  // The first entry in key order that matches either way.
  const First* existing = nullptr;
  auto consider = [&](const std::unordered_map<std::string, First>& map, const std::string& id) {
    auto at = map.find(id);
    // Neither identifier has priority. With the DOI under "lee-2018" and the ISBN under
    // "adams-2021", the entry listed as "adams-2021" is chosen.
    if (at != map.end() && (!existing || at->second.listed < existing->listed)) existing = &at->second;
  };
  if (doi) consider(by_doi_, doi_key(*doi));
  if (isbn) consider(by_isbn_, isbn_key(*isbn));
  // Listed keys decide the order, but the answer is the key recorded inside the entry.
  if (existing) return CitekeyExisting{existing->recorded};
  return free_citekey(root_, input);
}

std::expected<CitekeyResult, CiteError> generate_citekey(const std::filesystem::path& root, const CitekeyInput& input,
                                                         const std::optional<std::string>& doi,
                                                         const std::optional<std::string>& isbn) {
  // One test: the entries' summaries walked once, without a scan's maps.
  auto keys = list_entry_keys(root);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const std::optional<std::string> wanted_doi = doi ? std::optional(doi_key(*doi)) : std::nullopt;
  const std::optional<std::string> wanted_isbn = isbn ? std::optional(isbn_key(*isbn)) : std::nullopt;
  std::optional<std::string> existing;
  for (auto& summary : read_entry_summaries(root, *keys)) {
    // Fails even when a match was already found, to agree with choose().
    if (!summary) return std::unexpected(std::move(summary.error()));
    if (existing) continue;  // every entry is still looked at: a broken file is never skipped
    const EntrySummary& s = **summary;
    // The first match is kept, which equals the smallest listed key of choose() only while the
    // keys arrive in ascending order.
    if ((wanted_doi && s.doi && doi_key(*s.doi) == *wanted_doi) ||
        (wanted_isbn && s.isbn && isbn_key(*s.isbn) == *wanted_isbn))
      existing = s.key;
  }
  if (existing) return CitekeyExisting{*existing};
  return free_citekey(root, input);
}

CitekeyInput citekey_input(const Metadata& metadata) {
  CitekeyInput input;
  if (!metadata.authors.empty()) {
    std::string_view first = metadata.authors.front();
    // Without a comma, find gives npos and the whole name is taken: "Müller, K." gives "Müller",
    // while "K. Müller" stays whole and surname_token later makes "kmuller" of it.
    input.surname = std::string(common::trim_white_space(first.substr(0, first.find(','))));
  }
  input.title = metadata.title;
  // The 0 for an absent year makes free_citekey leave the year out of the key.
  input.year = metadata.year.value_or(0);
  return input;
}

}  // namespace velmora::cite
