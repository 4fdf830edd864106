#pragma once
// A Lean store's statement look-ups read straight from its sqlite file,
// without Redland's cost per statement, giving what Redland's sqlite
// storage gives in the order it gives it. The statements about a subject
// are read with the very query Redland runs for them; the names walk reads
// only the columns it needs and visits the usual rows inside SQLite's loop,
// after SQLite's plan for it was checked to walk the triples as Redland's
// own query does (else the caller asks Redland). Other rows are read again
// by their rowid. Rows this reader cannot be sure to take as Redland does
// (a statement in a named graph, a row naming two kinds of subject or
// object or none, an id that names nothing, a text holding a NUL) make it
// give up: the caller asks Redland then. The file is opened as Redland opens it (for reading and
// writing, never created, without a busy wait), so it is left as a Redland
// reader leaves it: a read-only connection to a WAL-mode file would make and
// touch its -wal at every read, and the store would never look the same
// twice.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_ontology/lean_store.hpp"
#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/error.hpp"
#include "velmora_sqlite/statement.hpp"

namespace velmora::compose::internal {

class LeanStoreSql {
 public:
  // Absent when SQLite cannot open the file.
  [[nodiscard]] static std::optional<LeanStoreSql> open(const std::filesystem::path& db);

  // A statement's subject as the names walk gives it: its kind and its id
  // in the store's `uris` or `blanks` table (its text is read by subject()).
  struct SubjectId {
    ontology::RdfTerm::Type type = ontology::RdfTerm::Type::Iri;
    std::int64_t id = 0;
  };

  // As lean_store_for_each_with_predicate: `visit(subject, object)` for
  // every statement with the predicate `predicate_iri`, in Redland's order,
  // until it returns false. False when the read failed or met a row it
  // leaves to Redland (what was visited then is to be thrown away).
  // The object comes as its kind and its text (a literal's lexical form,
  // an IRI, a blank node's id).
  using Visit = std::function<bool(const SubjectId&, ontology::RdfTerm::Type, std::string_view)>;
  [[nodiscard]] bool for_each_with_predicate(std::string_view predicate_iri, const Visit& visit);

  // The subject a walk gave, as a term; absent when it cannot be read.
  [[nodiscard]] std::optional<ontology::RdfTerm> subject(const SubjectId& id);

  // As lean_store_statements_about; absent when the read failed or met a
  // row it leaves to Redland.
  using Statements = std::vector<std::pair<std::string, ontology::RdfTerm>>;
  [[nodiscard]] std::optional<Statements> statements_about(const ontology::RdfTerm& subject);

 private:
  explicit LeanStoreSql(sqlite::Connection db) : db_(std::move(db)) {}
  // One of the look-ups below, prepared at its first use.
  [[nodiscard]] sqlite::Statement* prepared(std::optional<sqlite::Statement>& slot, std::string_view sql);
  // The integer of the first row of `st` with `text` bound; absent when it
  // gives none.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, sqlite::Error> id_of(std::optional<sqlite::Statement>& slot,
                                                                                std::string_view sql,
                                                                                std::string_view text);
  // The text of the first row of `sql` with `id` bound.
  [[nodiscard]] std::optional<std::string> text_of_id(std::optional<sqlite::Statement>& slot, std::string_view sql,
                                                      std::int64_t id);
  // Whether the names walk's own query walks the triples as Redland's does.
  [[nodiscard]] bool walks_as_redland(const std::string& ours, const std::string& redlands);
  // A name whose row the walk's own query does not take whole, read again
  // by its rowid as Redland's query gives it; false to leave it to Redland.
  [[nodiscard]] bool visit_odd_row(std::int64_t rowid, const Visit& visit, bool& more);

  sqlite::Connection db_;
  std::optional<sqlite::Statement> id_of_uri_, id_of_blank_, uri_of_id_, blank_of_id_, row_of_id_,
      literal_of_id_;
  // Redland's statements about one subject, with the subject's id as a
  // parameter where that cannot change SQLite's plan (no sqlite_stat4).
  std::optional<bool> plan_ignores_values_;
  std::optional<sqlite::Statement> about_uri_, about_blank_;
};

}  // namespace velmora::compose::internal
