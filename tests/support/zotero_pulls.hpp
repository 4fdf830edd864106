#pragma once
// Pulls from Zotero that a run of imports must take exactly as importing
// one item at a time does: duplicates by DOI and ISBN within one pull and
// against the library, in every spelling the tests allow, near-duplicates
// that are none (the same title, a preprint beside its published version),
// citekey collisions up to the suffixes running out, and items or entries
// that stop an import. Each case seeds a library and gives the pull; the
// reference imports each item alone, checking its duplicate test against
// every entry file read afresh.
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/zotero_import.hpp"
#include "velmora_cite/zotero_item.hpp"
#include "velmora_common/kept_state.hpp"

namespace velmora::test_support {

struct SeedEntry {
  std::string file;  // entries/<file>.toml
  std::string key;   // recorded inside it
  std::optional<std::string> doi, isbn;
  std::string zotero_item;
  std::string title = "Earlier work";
};

struct ZoteroPullCase {
  std::string name;
  std::vector<SeedEntry> library;
  nlohmann::json items;  // the pull, as Zotero sends it
  // A file under entries/ that is no entry.
  bool broken_entry = false;
};

inline nlohmann::json zotero_pull_item(const std::string& key, const std::string& title,
                                       const std::optional<std::string>& doi, const std::optional<std::string>& isbn,
                                       const std::string& surname = "Lee", const std::string& date = "2019",
                                       const std::optional<std::string>& url = std::nullopt) {
  nlohmann::json data = {{"itemType", "journalArticle"}, {"title", title}, {"date", date}};
  if (!surname.empty())
    data["creators"] = nlohmann::json::array({{{"creatorType", "author"}, {"firstName", "Ann"}, {"lastName", surname}}});
  if (doi) data["DOI"] = *doi;
  if (isbn) data["ISBN"] = *isbn;
  if (url) data["url"] = *url;
  return {{"key", key}, {"version", std::uint64_t{1}}, {"data", std::move(data)}};
}

inline std::vector<ZoteroPullCase> zotero_pull_cases() {
  using nlohmann::json;
  const auto item = [](const auto&... args) { return zotero_pull_item(args...); };
  const std::nullopt_t none = std::nullopt;
  std::vector<ZoteroPullCase> cases;
  cases.push_back({"DOIs in other cases, within the pull and against the library",
                   {{"held", "held", "10.1/AbC", none, ""}},
                   json::array({item("A0000001", "First", "10.1/abc", none),
                                item("A0000002", "Second", "10.2/x", none),
                                item("A0000003", "Second again", "10.2/X", none),
                                item("A0000004", "Second with a blank", " 10.2/x", none),
                                item("A0000005", "Third", "10.3/É", none),
                                item("A0000006", "Third folded", "10.3/é", none)})});
  cases.push_back({"ISBNs written in other forms",
                   {{"book", "book", none, "978-3-16-148410-0", ""}},
                   json::array({item("B0000001", "The book", none, "9783161484100"),
                                item("B0000002", "Other book", none, "0-8044-2957-x"),
                                item("B0000003", "Other book again", none, "080442957X"),
                                item("B0000004", "Prefixed", none, "ISBN 080442957X"),
                                item("B0000005", "Both ways", "10.9/new", "0 8044 2957 X")})});
  cases.push_back({"a DOI and an ISBN of entries in another order, a file named apart from its key",
                   {{"b-entry", "b-entry", "10.5/q", none, ""},
                    {"a-entry", "a-entry", none, "12345", ""},
                    {"zz-file", "renamed-key", "10.6/r", none, ""}},
                   json::array({item("C0000001", "Either", "10.5/q", "12345"),
                                item("C0000002", "Renamed", "10.6/R", none),
                                item("C0000003", "Neither", "10.5/other", "54321")})});
  {
    json same = json::array();
    for (int i = 0; i < 5; ++i) same.push_back(item("D000000" + std::to_string(i), "Soil Moisture Graphs", none, none));
    same.push_back(item("D0000009", "Soil Moisture Graphs", none, none, "Lee", "2019",
                        std::string("https://arxiv.org/abs/1901.00001")));
    cases.push_back({"the same title again and a preprint: keys take suffixes",
                     {{"lee-2019-soi-moi-gra-b", "lee-2019-soi-moi-gra-b", none, none, ""}},
                     std::move(same)});
  }
  {
    json many = json::array();
    for (int i = 0; i < 29; ++i) many.push_back(item("E" + std::to_string(1000000 + i), "Crowded Title", none, none));
    many.push_back(item("E2000000", "Fine after", none, none));
    cases.push_back({"29 items with one base key: the suffixes run out after 27", {}, std::move(many)});
  }
  cases.push_back({"an item already linked to an entry, and one twice in the pull",
                   {{"linked", "linked", none, none, "F0000001"}},
                   json::array({item("F0000001", "Edited in Zotero", none, none),
                                item("F0000002", "New one", "10.8/new", none),
                                item("F0000003", "New one again", "10.8/NEW", none),
                                item("F0000004", "Twice", none, none), item("F0000004", "Twice", none, none)})});
  cases.push_back({"an item with nothing to make a key from",
                   {},
                   json::array({item("G0000001", "Before", none, none),
                                item("G0000002", "", none, none, "", ""),
                                item("G0000003", "After", none, none)})});
  cases.push_back({"an entry file that does not read",
                   {{"fine", "fine", "10.4/ok", none, ""}},
                   json::array({item("H0000001", "Any", none, none), item("H0000002", "Other", "10.4/ok", none)}),
                   true});
  return cases;
}

inline void seed_library(const std::filesystem::path& root, const ZoteroPullCase& c) {
  ASSERT_TRUE(cite::open_library(root));
  for (const auto& s : c.library) {
    cite::Entry e;
    e.key = s.key;
    e.metadata.title = s.title;
    e.metadata.authors = {"Lee, Ann"};
    e.metadata.doi = s.doi;
    e.metadata.isbn = s.isbn;
    e.zotero.item_key = s.zotero_item;
    auto w = cite::write_entry(root, e);
    ASSERT_TRUE(w) << w.error().message();
    if (s.file != s.key) std::filesystem::rename(cite::entry_path(root, s.key), cite::entry_path(root, s.file));
  }
  if (c.broken_entry) {
    auto path = cite::entry_path(root, "broken");
    std::ofstream(path) << "[not an entry\n";
  }
}

inline std::vector<cite::ZoteroItem> parsed_items(const nlohmann::json& items) {
  std::vector<cite::ZoteroItem> out;
  for (const auto& value : items) {
    auto raw = cite::raw_item_from_json(value);
    EXPECT_TRUE(raw) << (raw ? "" : raw.error());
    if (raw) out.push_back(cite::parse_zotero_item(*raw));
  }
  return out;
}

namespace zotero_pulls_detail {

inline std::string folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
inline std::string isbn_form(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

}  // namespace zotero_pulls_detail

// Whether some entry file holds the item's DOI (equal with ASCII letters
// folded) or ISBN (equal in its letters and digits, upper-cased), every
// file read afresh; absent when one does not read.
inline std::optional<bool> library_holds(const std::filesystem::path& root, const cite::ZoteroItem& item) {
  namespace d = zotero_pulls_detail;
  const cite::Metadata m = cite::zotero_item_to_metadata(item);
  auto keys = cite::list_entry_keys(root);
  if (!keys) {
    ADD_FAILURE() << keys.error().message();
    return std::nullopt;
  }
  bool found = false;
  for (const auto& key : *keys) {
    auto e = cite::read_entry(root, key);
    if (!e) return std::nullopt;
    const auto& em = e->metadata;
    if (m.doi && em.doi && d::folded(*m.doi) == d::folded(*em.doi)) found = true;
    if (m.isbn && em.isbn && d::isbn_form(*m.isbn) == d::isbn_form(*em.isbn)) found = true;
  }
  return found;
}

// One item imported alone, as by a daemon that has kept nothing; its
// duplicate test checked against library_holds.
inline std::expected<cite::ImportOutcome, cite::CiteError> import_alone(const std::filesystem::path& root,
                                                                       const cite::ZoteroItem& item) {
  const auto holds = library_holds(root, item);
  common::drop_all_kept_state();
  auto r = cite::import_zotero_item(root, item);
  if (holds && r) {
    EXPECT_EQ(*r == cite::ImportOutcome::Skipped, *holds) << item.key;
  }
  if (!holds) {
    EXPECT_FALSE(r) << item.key << ": an unreadable library must fail the import";
  }
  return r;
}

// Every entry of the library, times left out (the runs compared write at
// other moments), in key order.
inline std::vector<std::string> library_contents(const std::filesystem::path& root) {
  std::vector<std::string> out;
  auto keys = cite::list_entry_keys(root);
  if (!keys) return {"<no listing>"};
  for (const auto& key : *keys) {
    auto e = cite::read_entry(root, key);
    if (!e) {
      out.push_back(key + ": <unreadable>");
      continue;
    }
    e->created_at = e->updated_at = {};
    e->provenance.discovered_at = {};
    auto text = cite::entry_to_toml(*e);
    out.push_back(key + ":\n" + (text ? *text : std::string("<no text>")));
  }
  return out;
}

}  // namespace velmora::test_support
