/*
 * Looks up a book by ISBN at Open Library and maps the answer to the library's own metadata. The
 * fetch normalises the ISBN, sends one request, parses the answer strictly into an OlBook, checks
 * that the book itself lists the ISBN, and then converts it. The small readers return false on a
 * wrong JSON type, which makes the whole answer malformed. The mapping helpers below them work on
 * plain values and need no network.
 */
#include "velmora_cite/open_library.hpp"

#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/internal/fetch_json.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "velmora_cite::audit::openlibrary";

// An element without "name" still adds an empty string, while a name that is not a string fails.
// On failure `out` may be half filled, so the caller must drop it.
bool read_names(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const json& e : v) {
    if (!e.is_object()) return false;
    std::string name;
    if (auto it = e.find("name"); it != e.end()) {
      if (!it->is_string()) return false;
      name = it->get<std::string>();
    }
    out.push_back(std::move(name));
  }
  return true;
}

// Null counts as absent: it succeeds and leaves `out` unset.
bool read_optional_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_list(const json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  // Set before the loop, so an empty array becomes a present but empty list, unlike null.
  out.emplace();
  for (const json& e : v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

// Unknown members are skipped and missing ones keep their defaults, so a book without a title
// passes with an empty one. A null title, authors or publishers fails, whereas null is accepted
// for the subtitle, publish date and identifiers.
bool read_book(const json& v, OlBook& b) {
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.items()) {
    bool ok = true;
    if (k == "title") {
      ok = e.is_string();
      if (ok) b.title = e.get<std::string>();
    } else if (k == "subtitle") ok = read_optional_text(e, b.subtitle);
    else if (k == "authors") ok = read_names(e, b.authors);
    else if (k == "publish_date") ok = read_optional_text(e, b.publish_date);
    else if (k == "publishers") ok = read_names(e, b.publishers);
    else if (k == "identifiers" && !e.is_null()) {
      ok = e.is_object();
      OlIdentifiers ids;
      for (auto it = e.begin(); ok && it != e.end(); ++it) {
        if (it.key() == "isbn_13") ok = read_optional_list(*it, ids.isbn_13);
        else if (it.key() == "isbn_10") ok = read_optional_list(*it, ids.isbn_10);
      }
      if (ok) b.identifiers = std::move(ids);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Each member is read as a book, not just the wanted one, so a malformed book under another key
// spoils the whole answer. An empty object is well formed and gives the inner none.
std::optional<std::optional<OlBook>> parse_openlibrary_answer(std::string_view text, std::string_view isbn13) {
  auto value = internal::parse_json_strict(text, true);
  if (!value || !value->is_object()) return std::nullopt;
  std::optional<OlBook> wanted;
  const std::string key = "ISBN:" + std::string(isbn13);
  for (const auto& [k, e] : value->items()) {
    OlBook book;
    if (!read_book(e, book)) return std::nullopt;
    if (k == key) wanted = std::move(book);
  }
  return wanted;
}

bool ol_book_lists_isbn(const OlBook& book, std::string_view isbn13) {
  if (!book.identifiers) return false;
  for (const auto* list : {&book.identifiers->isbn_13, &book.identifiers->isbn_10}) {
    if (!*list) continue;
    // Entries that normalise_isbn rejects are passed over, so one bad number does not hide a good
    // one after it.
    for (const std::string& s : **list)
      if (auto n = normalise_isbn(s); n && *n == isbn13) return true;
  }
  return false;
}

// Takes the last word as the family name: "First Middle Last" becomes "Last, First Middle". A
// single word stays as it is, and blank input gives an empty string.
std::string ol_author_name(std::string_view name) {
  std::string_view t = common::trim_white_space(name);
  if (t.find(',') != std::string_view::npos) return std::string(t);
  std::vector<std::string> words;
  // Split at runs of white space: trim each piece off the front.
  while (!t.empty()) {
    std::size_t end = 0;
    // Advance over one word: up to the first white space.
    while (end < t.size()) {
      // Bytes that are not valid UTF-8 are kept as part of the word, stepping by the length the
      // decoder reports.
      const auto step = common::decode_utf8(t, end);
      if (step.valid && common::is_white_space(step.code_point)) break;
      end += step.length;
    }
    words.emplace_back(t.substr(0, end));
    t = common::trim_white_space(t.substr(end));
  }
  if (words.empty()) return {};
  if (words.size() == 1) return words.front();
  std::string out = words.back() + ",";
  for (std::size_t i = 0; i + 1 < words.size(); ++i) out += " " + words[i];
  return out;
}

// Slides a four-character window one place at a time, without regard to digits around it. "12019"
// first gives 1201, which is out of range, and then 2019, which is returned.
std::optional<std::uint32_t> ol_year(std::string_view d) {
  if (d.size() <= 3) return std::nullopt;
  for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
    std::uint32_t v = 0;
    bool digits = true;
    for (std::size_t j = i; j < i + 4; ++j) {
      if (d[j] < '0' || d[j] > '9') digits = false;
      else v = v * 10 + static_cast<std::uint32_t>(d[j] - '0');
    }
    if (digits && v >= 1900 && v <= 2199) return v;
  }
  return std::nullopt;
}

Metadata ol_to_metadata(const OlBook& book, std::string_view isbn13) {
  Metadata m;
  m.type = EntryType::Book;
  // An empty subtitle is treated like a missing one, so the title never ends in a bare ": ".
  m.title = book.subtitle && !book.subtitle->empty() ? book.title + ": " + *book.subtitle : book.title;
  for (const auto& a : book.authors) m.authors.push_back(ol_author_name(a));
  if (book.publish_date) m.year = ol_year(*book.publish_date);
  if (!book.publishers.empty()) m.publisher = book.publishers.front();
  m.isbn = std::string(isbn13);
  return m;
}

// Every problem is no record, so the chain asks the next source.
FetchOutcome OpenLibraryFetcher::fetch(IdentifierKind kind, std::string_view identifier, std::stop_token stop) const {
  if (kind != IdentifierKind::Isbn) return std::nullopt;
  auto isbn = normalise_isbn(identifier);
  if (!isbn) return std::nullopt;
  http::Request request;
  // The normal form goes into the query, and the same string later builds the key looked up in the
  // answer.
  request.url = base_url_ + "/api/books?bibkeys=ISBN:" + *isbn + "&format=json&jscmd=data";
  request.stop = std::move(stop);
  auto response = client_->send(request);
  if (!response || !response->success()) return std::nullopt;
  auto answer = parse_openlibrary_answer(response->text(), *isbn);
  if (!answer) {
    VLOG_WARN(kLogTarget, "malformed JSON", log::Field{"isbn", *isbn});
    return std::nullopt;
  }
  // Being filed under the requested key is not enough: a book that does not list the ISBN among
  // its identifiers is turned down.
  if (!*answer || !ol_book_lists_isbn(**answer, *isbn)) return std::nullopt;
  return FetchedRecord{ol_to_metadata(**answer, *isbn), SourceOfTruth::OpenLibrary};
}

}  // namespace velmora::cite
