#pragma once
// Citekeys of new entries: surname, year and up to three title tokens joined
// with "-", a letter a..z appended while the key is taken, and the duplicate
// scan by DOI or ISBN that comes first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "velmora_cite/error.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

struct CitekeyInput {
  std::string surname;  // the first author's surname as the caller extracted it
  std::string title;
  std::uint32_t year = 0;  // 0: no year
};

// The input of a new entry's citekey: the first author's surname (what
// stands before the first comma, trimmed of Unicode white space; empty
// without authors), the title, the year (0 when absent).
[[nodiscard]] CitekeyInput citekey_input(const Metadata& metadata);

struct CitekeyNew {
  std::string key;  // no entry file uses it yet
  friend bool operator==(const CitekeyNew&, const CitekeyNew&) = default;
};
struct CitekeyExisting {
  std::string key;  // the `key` field of the entry with the same DOI or ISBN
  friend bool operator==(const CitekeyExisting&, const CitekeyExisting&) = default;
};
using CitekeyResult = std::variant<CitekeyNew, CitekeyExisting>;

// Yields the title's tokens: words split on Unicode white space, fully
// lower-cased, the 16 stopwords skipped; each other word uses one of three
// slots and yields the first three ASCII letters or digits of its NFD form
// (a word with none uses its slot and yields nothing).
class TitleTokenizer {
 public:
  explicit TitleTokenizer(std::string_view title) : title_(title) {}
  [[nodiscard]] std::optional<std::string> next_title_token();

 private:
  std::string_view title_;
  std::size_t cursor_ = 0;
  int slots_ = 3;
};

// The surname token: NFD, only a-z and 0-9 kept (capitals lowered); cut to
// 16 characters when the trimmed surname has two or more words.
[[nodiscard]] std::string surname_token(std::string_view surname);

// The duplicate test and the citekey choice over a library read once:
// every entry's DOI, ISBN and recorded key, from the entry summaries kept
// between calls (entry_summaries.hpp), then each entry written since
// added. A run of imports under the library lock reads the library once
// and answers each of its items as a scan of every entry file would.
class CitekeyScan {
 public:
  // Lists and reads every entry of the library at `root`. A listing or an
  // entry that cannot be read is the error of every choose() after.
  [[nodiscard]] static CitekeyScan of(const std::filesystem::path& root);

  // Finds the first entry in key order with the same DOI (ASCII case
  // folded) or ISBN (letters and digits, upper-cased) among those read and
  // added, then picks the first free key (a stat of its file). The error
  // of the read; InvalidCitekey when no token can be made or the base key
  // and its 26 suffixed forms are all taken. Writes nothing.
  [[nodiscard]] std::expected<CitekeyResult, CiteError> choose(const CitekeyInput& input,
                                                               const std::optional<std::string>& doi,
                                                               const std::optional<std::string>& isbn) const;
  // An entry just written under `key` (its file name and its own key),
  // linked to the Zotero item `zotero_item` (empty: none).
  void added(const std::string& key, const Metadata& metadata, const std::string& zotero_item = {});

  // The Zotero items the entries read (those that could be read) and added
  // link to.
  [[nodiscard]] const std::unordered_set<std::string>& linked_zotero_items() const noexcept { return linked_; }

 private:
  // Of the entries with one DOI or ISBN, the first in key order: its file's
  // key, and the key recorded inside it.
  struct First {
    std::string listed, recorded;
  };
  void note(std::unordered_map<std::string, First>& map, std::string id, const std::string& listed,
            const std::string& recorded);

  std::filesystem::path root_;
  std::optional<CiteError> error_;
  std::unordered_map<std::string, First> by_doi_, by_isbn_;
  std::unordered_set<std::string> linked_;
};

// What CitekeyScan::of(root).choose(input, doi, isbn) answers: one new
// entry's test.
[[nodiscard]] std::expected<CitekeyResult, CiteError> generate_citekey(const std::filesystem::path& root,
                                                                       const CitekeyInput& input,
                                                                       const std::optional<std::string>& doi,
                                                                       const std::optional<std::string>& isbn);

}  // namespace velmora::cite
