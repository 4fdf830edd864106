#pragma once
// An in-memory copy of the full-text table's committed documents, searched
// without SQL: the top k documents by FTS5's own BM25 (k1 1.2, b 0.75, the
// table's row count and average length, one IDF per query phrase), ties by
// ascending rowid, exactly as "ORDER BY bm25(units_fts), rowid LIMIT k".
// FTS5 scores every matching row through B-tree look-ups of its size and
// content, which grows with the number of matches; here each match costs an
// array read.
//
// Terms come from FTS5's own unicode61 tokenizer (remove_diacritics 0), so
// documents and queries are split and folded as the table splits them.
// A query word that the tokenizer turns into other than one token would be
// a phrase in FTS5; `search` declines such queries and the caller asks FTS5.
//
// Thread-safety: `search` may run from several threads at once; `refresh`
// and `load` take the copy exclusively.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora_rag/error.hpp"
#include "velmora_rag/internal/sqlite.hpp"

namespace velmora::rag::internal {

struct LexicalMemoryState;

// A column value as the table holds it: text, or a value no text filter equals.
struct LexicalValue {
  std::optional<std::string> text;
};

// Splits text as the full-text table does. Not thread-safe by itself.
class UnicodeTokenizer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<UnicodeTokenizer>, RagError> create();
  ~UnicodeTokenizer();
  UnicodeTokenizer(const UnicodeTokenizer&) = delete;
  UnicodeTokenizer& operator=(const UnicodeTokenizer&) = delete;
  // The tokens of `text` in order (repeats kept).
  [[nodiscard]] std::expected<std::vector<std::string>, RagError> tokens(std::string_view text, bool query);

 private:
  struct Impl;
  explicit UnicodeTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LexicalMemory {
 public:
  // Filter values in column order; absent means "any".
  struct Filter {
    std::optional<std::string> corpus, project, kind;
  };
  // A document ready to enter: its distinct terms and their counts.
  struct Prepared {
    std::int64_t rowid = 0;
    bool insert = false;
    std::optional<std::uint64_t> id;
    LexicalValue corpus, project, kind;
    std::vector<std::pair<std::string, std::uint32_t>> terms;
    std::uint32_t length = 0;
  };

  // The copy read anew, a part at a time (each part in a read transaction
  // of its own), then put in place of the old one.
  class Load {
   public:
    // `seq`: the change-log entry the table was at before the first part;
    // what was logged after it is read again once the load is in place.
    explicit Load(std::int64_t seq);
    ~Load();
    Load(Load&&) noexcept;
    Load& operator=(Load&&) noexcept;
    [[nodiscard]] std::int64_t seq() const { return seq_; }

   private:
    friend class LexicalMemory;
    std::unique_ptr<struct LexicalMemoryState> state_;
    std::int64_t next_rowid_ = INT64_MIN;
    bool done_ = false;
    std::int64_t seq_;
  };

  LexicalMemory();
  ~LexicalMemory();

  // Reads the next rows of `units_fts` (at most `limit`, by rowid) through
  // `db` into `load`; true once the table has been read to its end.
  [[nodiscard]] std::expected<bool, RagError> load_part(sqlite3* db, Load& load, std::size_t limit);
  // Puts a finished load in place of the copy.
  void install(Load&& load);
  // Reads the rows `rowids` again through `db`: a row there replaces the
  // copy's, a row gone leaves it. Tokenises before it takes the copy
  // exclusively; on a failure the copy is unchanged.
  [[nodiscard]] std::expected<void, RagError> refresh(sqlite3* db, std::span<const std::int64_t> rowids);

  // Whether a unit has a registry row; documents of units without one are
  // passed over before the cut.
  using HasRow = std::function<bool(std::uint64_t)>;

  // The unit ids of the top k rows (rows whose id is no unsigned integer are
  // skipped after the cut, as the SQL path does). Absent when a query word
  // is no single token. `words` are the query's words, in query order.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint64_t>>, RagError> search(
      std::span<const std::string_view> words, const Filter& filter, std::size_t k, const HasRow* has_row = nullptr);

  [[nodiscard]] std::size_t size() const;

 private:
  using State = LexicalMemoryState;
  [[nodiscard]] std::expected<Prepared, RagError> read_row(Stmt& st);
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::uint32_t>>, RagError> count_terms(
      std::string_view text, std::uint32_t& length);

  std::mutex tokenizer_mu_;
  std::unique_ptr<UnicodeTokenizer> tokenizer_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<State> state_;
};

// The words of a query text that lexical_match_expression quotes, in order.
[[nodiscard]] std::vector<std::string_view> lexical_query_words(std::string_view text);

// The id column's text as a unit id: decimal digits only, in range.
[[nodiscard]] std::optional<std::uint64_t> parse_lexical_id(std::string_view text);

}  // namespace velmora::rag::internal
