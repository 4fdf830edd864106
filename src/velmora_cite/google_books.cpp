/*
 * Looks up one ISBN in the Google Books volume search and turns the first volume found into a
 * metadata record. The fetch normalises the ISBN, sends one request, parses the whole answer
 * strictly, checks that the volume lists that ISBN and only then maps it. The readers fill plain
 * structs and report a wrong type with false, which makes the parser give up the whole answer.
 */
#include "velmora_cite/google_books.hpp"

#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/internal/fetch_json.hpp"
#include "velmora_cite/open_library.hpp"
#include "velmora_common/log.hpp"

namespace velmora::cite {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "velmora_cite::audit::google_books";

// A JSON null counts as absent and leaves `out` unset, so "subtitle": null is accepted while
// "subtitle": 5 fails.
bool read_optional_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_id(const json& v, GbIndustryId& out) {
  if (!v.is_object()) return false;
  auto t = v.find("type");
  auto i = v.find("identifier");
  if (t == v.end() || i == v.end() || !t->is_string() || !i->is_string()) return false;
  out = {t->get<std::string>(), i->get<std::string>()};
  return true;
}

// Unknown keys are skipped with `ok` still true. No key is required: a volume without "title"
// keeps an empty title. On false, `out` may be partly filled.
bool read_volume(const json& v, GbVolumeInfo& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.items()) {
    bool ok = true;
    if (k == "title") {
      ok = e.is_string();
      if (ok) out.title = e.get<std::string>();
    } else if (k == "subtitle") ok = read_optional_text(e, out.subtitle);
    else if (k == "publisher") ok = read_optional_text(e, out.publisher);
    else if (k == "publishedDate") ok = read_optional_text(e, out.published_date);
    else if (k == "authors") {
      ok = e.is_array();
      for (auto it = e.begin(); ok && it != e.end(); ++it) {
        ok = it->is_string();
        if (ok) out.authors.push_back(it->get<std::string>());
      }
    } else if (k == "industryIdentifiers") {
      ok = e.is_array();
      // The element is appended before it is read, so a failed read leaves an incomplete one
      // behind; the parser then drops the whole list.
      for (auto it = e.begin(); ok && it != e.end(); ++it) ok = read_id(*it, out.industry_identifiers.emplace_back());
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<GbVolumeInfo>> parse_google_books_answer(std::string_view text) {
  auto value = internal::parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::vector<GbVolumeInfo> out;
  auto items = value->find("items");
  // No "items" means no volumes were found: an empty list, which the fetch treats as no record
  // without a warning.
  if (items == value->end()) return out;
  if (!items->is_array()) return std::nullopt;
  for (const json& item : *items) {
    if (!item.is_object()) return std::nullopt;
    auto info = item.find("volumeInfo");
    if (info == item.end() || !read_volume(*info, out.emplace_back())) return std::nullopt;
  }
  return out;
}

// Both sides are compared as ISBN-13, so a volume listing only the ISBN_10 0306406152 matches
// 9780306406157. `isbn13` must already be normalised.
bool gb_volume_lists_isbn(const GbVolumeInfo& volume, std::string_view isbn13) {
  for (const auto& id : volume.industry_identifiers) {
    if (id.type != "ISBN_13" && id.type != "ISBN_10") continue;
    if (auto n = normalise_isbn(id.identifier); n && *n == isbn13) return true;
  }
  return false;
}

Metadata google_books_to_metadata(const GbVolumeInfo& v, std::string_view isbn13) {
  Metadata m;
  m.type = EntryType::Book;
  m.title = v.subtitle && !v.subtitle->empty() ? v.title + ": " + *v.subtitle : v.title;
  // Same name and year rules as Open Library's.
  for (const auto& a : v.authors) m.authors.push_back(ol_author_name(a));
  if (v.published_date) m.year = ol_year(*v.published_date);
  m.publisher = v.publisher;
  m.isbn = std::string(isbn13);
  return m;
}

// Every problem is no record; only a malformed answer is logged.
FetchOutcome GoogleBooksFetcher::fetch(IdentifierKind kind, std::string_view identifier, std::stop_token stop) const {
  if (kind != IdentifierKind::Isbn) return std::nullopt;
  auto isbn = normalise_isbn(identifier);
  if (!isbn) return std::nullopt;
  http::Request request;
  request.url = base_url_ + "/books/v1/volumes?q=isbn:" + *isbn;
  request.stop = std::move(stop);
  auto response = client_->send(request);
  if (!response || !response->success()) return std::nullopt;
  auto volumes = parse_google_books_answer(response->text());
  if (!volumes) {
    VLOG_WARN(kLogTarget, "malformed JSON", log::Field{"isbn", *isbn});
    return std::nullopt;
  }
  // The empty check must come first, since front() on an empty vector is undefined.
  if (volumes->empty() || !gb_volume_lists_isbn(volumes->front(), *isbn)) return std::nullopt;
  return FetchedRecord{google_books_to_metadata(volumes->front(), *isbn), SourceOfTruth::GoogleBooks};
}

}  // namespace velmora::cite
