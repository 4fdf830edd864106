#include "velmora_compose/internal/lean_store_sql.hpp"

#include <sqlite3.h>

#include <cstring>
#include <exception>

#include "velmora_sqlite/statement.hpp"

namespace velmora::compose::internal {

namespace {

using ontology::RdfTerm;
using sqlite::Statement;
using sqlite::Type;

// Redland's statement search, word for word, to be followed by its WHERE.
constexpr std::string_view kStatements =
    "SELECT\n"
    "  SubjectURIs.uri     AS subjectUri,\n"
    "  SubjectBlanks.blank AS subjectBlank,\n"
    "  PredicateURIs.uri   AS predicateUri,\n"
    "  ObjectURIs.uri      AS objectUri,\n"
    "  ObjectBlanks.blank  AS objectBlank,\n"
    "  ObjectLiterals.text AS objectLiteralText,\n"
    "  ObjectLiterals.language AS objectLiteralLanguage,\n"
    "  ObjectLiterals.datatype AS objectLiteralDatatype,\n"
    "  ObjectDatatypeURIs.uri  AS objectLiteralDatatypeUri,\n"
    "  ContextURIs.uri         AS contextUri\n"
    "FROM triples AS T\n"
    "  LEFT JOIN uris     AS SubjectURIs    ON SubjectURIs.id    = T.subjectUri\n"
    "  LEFT JOIN blanks   AS SubjectBlanks  ON SubjectBlanks.id  = T.subjectBlank\n"
    "  LEFT JOIN uris     AS PredicateURIs  ON PredicateURIs.id  = T.predicateUri\n"
    "  LEFT JOIN uris     AS ObjectURIs     ON ObjectURIs.id     = T.objectUri\n"
    "  LEFT JOIN blanks   AS ObjectBlanks   ON ObjectBlanks.id   = T.objectBlank\n"
    "  LEFT JOIN literals AS ObjectLiterals ON ObjectLiterals.id = T.objectLiteral\n"
    "  LEFT JOIN uris     AS ObjectDatatypeURIs ON ObjectDatatypeURIs.id = objectLiteralDatatype\n"
    "  LEFT JOIN uris     AS ContextURIs    ON ContextURIs.id     = T.contextUri\n";

std::string redland_where(std::string_view column, std::int64_t id) {
  return std::string(kStatements) + " WHERE T." + std::string(column) + "=" + std::to_string(id) + "\n;";
}

// The names walk: the triples in the same loop, each row handed to
// kWalkVisit inside SQLite's own loop (a row given back to the caller at
// every statement costs a third more than the loop itself): the subject's
// IRI id, the literal's text, and a last argument that is NULL for the rows
// of the usual shape (an IRI subject, a literal object, no named graph).
// The rows the walk gives are those the caller must see: any other shape,
// read again by its rowid, and the row the walk stopped or failed at.
constexpr const char* kWalkVisit = "velmora_lean_names_visit";

std::string names_walk(std::int64_t predicate) {
  return "SELECT T.rowid FROM triples AS T LEFT JOIN literals AS L ON L.id = T.objectLiteral WHERE T.predicateUri=" +
         std::to_string(predicate) + " AND " + kWalkVisit +
         "(T.subjectUri, L.text, coalesce(T.subjectBlank, T.objectUri, T.objectBlank, T.contextUri))";
}

struct Walk {
  const LeanStoreSql::Visit* visit = nullptr;
  bool stopped = false, failed = false;
  std::exception_ptr error;
};

// 0 for a row visited, 1 for one the caller must see (Walk says why).
void walk_visit(sqlite3_context* context, int, sqlite3_value** args) {
  auto* walk = static_cast<Walk*>(sqlite3_user_data(context));
  if (sqlite3_value_type(args[2]) != SQLITE_NULL || sqlite3_value_type(args[0]) != SQLITE_INTEGER ||
      sqlite3_value_type(args[1]) != SQLITE_TEXT) {
    sqlite3_result_int(context, 1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[1]));
  const std::int64_t subject = sqlite3_value_int64(args[0]);
  // A text Redland would cut at a NUL is Redland's.
  if (text == nullptr || std::memchr(text, 0, size) != nullptr) {
    walk->failed = true;
    sqlite3_result_int(context, 1);
    return;
  }
  try {
    if (!(*walk->visit)({RdfTerm::Type::Iri, subject}, RdfTerm::Type::Literal, std::string_view(text, size))) {
      walk->stopped = true;
      sqlite3_result_int(context, 1);
      return;
    }
  } catch (...) {
    walk->error = std::current_exception();
    walk->failed = true;
    sqlite3_result_int(context, 1);
    return;
  }
  sqlite3_result_int(context, 0);
}

constexpr std::string_view kRowOfId =
    "SELECT subjectUri, subjectBlank, objectUri, objectBlank, objectLiteral, contextUri FROM triples WHERE rowid = ?1";
constexpr std::string_view kUriOfId = "SELECT uri FROM uris WHERE id = ?1";
constexpr std::string_view kBlankOfId = "SELECT blank FROM blanks WHERE id = ?1";
constexpr std::string_view kLiteralOfId = "SELECT text FROM literals WHERE id = ?1";
constexpr std::string_view kIdOfUri = "SELECT id FROM uris WHERE uri = ?1";
constexpr std::string_view kIdOfBlank = "SELECT id FROM blanks WHERE blank = ?1";

// The text of a column: absent for NULL; false (leave the row to Redland)
// for any other class or a text Redland would cut at a NUL.
bool text_of(const Statement& row, int column, std::optional<std::string_view>& out) {
  const auto type = row.column_type(column);
  if (type == Type::null) {
    out.reset();
    return true;
  }
  if (type != Type::text) return false;
  out = row.text_view(column);
  return out && out->find('\0') == std::string_view::npos;
}

// An id column: absent for NULL; false for anything but an integer.
bool id_of_column(const Statement& row, int column, std::optional<std::int64_t>& out) {
  const auto type = row.column_type(column);
  if (type == Type::null) {
    out.reset();
    return true;
  }
  if (type != Type::integer) return false;
  out = row.column_int64(column);
  return true;
}

// Of Redland's statement rows.
enum Column { kSubjectUri, kSubjectBlank, kPredicateUri, kObjectUri, kObjectBlank, kLiteralText, kLiteralLanguage,
              kLiteralDatatype, kLiteralDatatypeUri, kContextUri };

bool one_subject(const Statement& row) {
  std::optional<std::string_view> uri, blank;
  return text_of(row, kSubjectUri, uri) && text_of(row, kSubjectBlank, blank) && uri.has_value() != blank.has_value();
}

std::optional<RdfTerm> object_of(const Statement& row) {
  std::optional<std::string_view> uri, blank, text, language, datatype, context;
  if (!text_of(row, kObjectUri, uri) || !text_of(row, kObjectBlank, blank) || !text_of(row, kLiteralText, text) ||
      !text_of(row, kLiteralLanguage, language) || !text_of(row, kLiteralDatatypeUri, datatype) ||
      !text_of(row, kContextUri, context))
    return std::nullopt;
  // A statement in a named graph, or a literal whose datatype names no IRI.
  if (context || (row.column_type(kLiteralDatatype) != Type::null && !datatype)) return std::nullopt;
  if (int(uri.has_value()) + int(blank.has_value()) + int(text.has_value()) != 1) return std::nullopt;
  if (uri) return RdfTerm{RdfTerm::Type::Iri, std::string(*uri), "", ""};
  if (blank) return RdfTerm{RdfTerm::Type::Blank, std::string(*blank), "", ""};
  return RdfTerm{RdfTerm::Type::Literal, std::string(*text), std::string(datatype.value_or("")),
                 std::string(language.value_or(""))};
}

// SQLite's plan for `sql`, one detail line per loop.
std::optional<std::vector<std::string>> plan_of(sqlite::Connection& db, const std::string& sql) {
  auto st = Statement::prepare(db, "EXPLAIN QUERY PLAN " + sql);
  if (!st) return std::nullopt;
  std::vector<std::string> lines;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) return lines;
    auto detail = st->text(3);
    if (!detail) return std::nullopt;
    lines.push_back(std::move(*detail));
  }
}

// A loop that looks one row up by its table's key: it adds no row and
// changes no order.
bool key_lookup(std::string_view line) {
  if (!line.starts_with("SEARCH ")) return false;
  const auto at = line.find(" USING INTEGER PRIMARY KEY (rowid=?)");
  if (at == std::string_view::npos) return false;
  const auto rest = line.substr(at + std::string_view(" USING INTEGER PRIMARY KEY (rowid=?)").size());
  return rest.empty() || rest == " LEFT-JOIN";
}

// The loop over the triples (alias T), with COVERING dropped: a covering
// index walks in the order of the same index read through the table.
std::optional<std::string> triples_loop(const std::vector<std::string>& plan) {
  std::optional<std::string> found;
  for (const auto& line : plan) {
    if (line == "SCAN T" || line.starts_with("SCAN T ") || line.starts_with("SEARCH T ")) {
      if (found) return std::nullopt;
      std::string l = line;
      if (auto c = l.find("COVERING "); c != std::string::npos) l.erase(c, 9);
      found = std::move(l);
    } else if (!key_lookup(line)) {
      return std::nullopt;
    }
  }
  return found;
}

}  // namespace

std::optional<LeanStoreSql> LeanStoreSql::open(const std::filesystem::path& db) {
  sqlite::OpenOptions options;
  options.create = false;
  options.busy_wait = std::chrono::milliseconds(0);
  auto opened = sqlite::Connection::open(db, options);
  if (!opened) return std::nullopt;
  return LeanStoreSql(std::move(*opened));
}

sqlite::Statement* LeanStoreSql::prepared(std::optional<Statement>& slot, std::string_view sql) {
  if (!slot) {
    auto st = Statement::prepare(db_, sql);
    if (!st) return nullptr;
    slot.emplace(std::move(*st));
  }
  slot->reset();
  return &*slot;
}

std::expected<std::optional<std::int64_t>, sqlite::Error> LeanStoreSql::id_of(std::optional<Statement>& slot,
                                                                              std::string_view sql,
                                                                              std::string_view text) {
  auto* st = prepared(slot, sql);
  if (!st) return std::unexpected(sqlite::Error(1, "cannot prepare " + std::string(sql)));
  if (auto b = st->bind_text(1, text); !b) return std::unexpected(std::move(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st->column_int64(0));
}

std::optional<std::string> LeanStoreSql::text_of_id(std::optional<Statement>& slot, std::string_view sql,
                                                    std::int64_t id) {
  auto* st = prepared(slot, sql);
  if (!st || !st->bind_int64(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  std::optional<std::string_view> text;
  if (!text_of(*st, 0, text) || !text) return std::nullopt;
  return std::string(*text);
}

bool LeanStoreSql::walks_as_redland(const std::string& ours, const std::string& redlands) {
  auto our_plan = plan_of(db_, ours), their_plan = plan_of(db_, redlands);
  if (!our_plan || !their_plan) return false;
  auto a = triples_loop(*our_plan), b = triples_loop(*their_plan);
  return a && b && *a == *b;
}

bool LeanStoreSql::visit_odd_row(std::int64_t rowid, const Visit& visit, bool& more) {
  auto* st = prepared(row_of_id_, kRowOfId);
  if (!st || !st->bind_int64(1, rowid)) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  enum { kSubject, kSubjectBlankId, kObject, kObjectBlankId, kObjectLiteral, kContext };
  std::optional<std::int64_t> uri, blank, object_uri, object_blank, literal, context;
  if (!id_of_column(*st, kSubject, uri) || !id_of_column(*st, kSubjectBlankId, blank) ||
      !id_of_column(*st, kObject, object_uri) || !id_of_column(*st, kObjectBlankId, object_blank) ||
      !id_of_column(*st, kObjectLiteral, literal) || !id_of_column(*st, kContext, context))
    return false;
  if (context || uri.has_value() == blank.has_value()) return false;
  if (int(object_uri.has_value()) + int(object_blank.has_value()) + int(literal.has_value()) != 1) return false;
  const SubjectId subject{uri ? RdfTerm::Type::Iri : RdfTerm::Type::Blank, uri ? *uri : *blank};
  if (literal) {
    // Its text as Redland's join gives it; a literal whose id names nothing,
    // or a text that is no text, is Redland's.
    auto text = text_of_id(literal_of_id_, kLiteralOfId, *literal);
    if (!text) return false;
    more = visit(subject, RdfTerm::Type::Literal, *text);
    return true;
  }
  const bool is_uri = object_uri.has_value();
  auto text = is_uri ? text_of_id(uri_of_id_, kUriOfId, *object_uri) : text_of_id(blank_of_id_, kBlankOfId, *object_blank);
  if (!text) return false;
  more = visit(subject, is_uri ? RdfTerm::Type::Iri : RdfTerm::Type::Blank, *text);
  return true;
}

bool LeanStoreSql::for_each_with_predicate(std::string_view predicate_iri, const Visit& visit) {
  auto predicate = id_of(id_of_uri_, kIdOfUri, predicate_iri);
  if (!predicate) return false;
  if (!*predicate) return true;  // no such IRI: no statement
  Walk walk{.visit = &visit};
  if (sqlite3_create_function_v2(db_.raw(), kWalkVisit, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, &walk, walk_visit, nullptr,
                                 nullptr, nullptr) != SQLITE_OK)
    return false;
  const bool done = [&] {
    const std::string sql = names_walk(**predicate);
    if (!walks_as_redland(sql, redland_where("predicateUri", **predicate))) return false;
    auto st = Statement::prepare(db_, sql);
    if (!st) return false;
    for (;;) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) return true;
      if (walk.failed) return false;
      if (walk.stopped) return true;
      bool more = true;
      if (!visit_odd_row(st->column_int64(0), visit, more)) return false;
      if (!more) return true;
    }
  }();
  (void)sqlite3_create_function_v2(db_.raw(), kWalkVisit, 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (walk.error) std::rethrow_exception(walk.error);
  return done;
}

std::optional<RdfTerm> LeanStoreSql::subject(const SubjectId& id) {
  const bool is_uri = id.type == RdfTerm::Type::Iri;
  auto text = is_uri ? text_of_id(uri_of_id_, kUriOfId, id.id) : text_of_id(blank_of_id_, kBlankOfId, id.id);
  if (!text) return std::nullopt;
  return RdfTerm{id.type, std::move(*text), "", ""};
}

std::optional<LeanStoreSql::Statements> LeanStoreSql::statements_about(const RdfTerm& subject) {
  Statements out;
  if (subject.type == RdfTerm::Type::Literal) return out;
  // Redland writes the text into its look-up between quotes; what it makes
  // of a quote is left to it.
  if (subject.value.find('\'') != std::string::npos) return std::nullopt;
  const bool iri = subject.type == RdfTerm::Type::Iri;
  auto id = iri ? id_of(id_of_uri_, kIdOfUri, subject.value) : id_of(id_of_blank_, kIdOfBlank, subject.value);
  if (!id) return std::nullopt;
  if (!*id) return out;
  // Without sqlite_stat4 SQLite plans `col = ?` as it plans `col = 5`, so the
  // statement can be prepared once with the id as a parameter.
  if (!plan_ignores_values_) {
    std::optional<Statement> probe;
    auto stat4 = id_of(probe, "SELECT 1 FROM sqlite_master WHERE name = ?1", "sqlite_stat4");
    plan_ignores_values_ = stat4 && !*stat4;
  }
  std::optional<Statement> once;
  Statement* st = nullptr;
  const std::string_view column = iri ? "subjectUri" : "subjectBlank";
  if (*plan_ignores_values_) {
    st = prepared(iri ? about_uri_ : about_blank_, std::string(kStatements) + " WHERE T." + std::string(column) + "=?1\n;");
    if (!st || !st->bind_int64(1, **id)) return std::nullopt;
  } else {
    st = prepared(once, redland_where(column, **id));
  }
  if (!st) return std::nullopt;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) return out;
    std::optional<std::string_view> predicate;
    if (!text_of(*st, kPredicateUri, predicate) || !predicate || !one_subject(*st)) return std::nullopt;
    auto object = object_of(*st);
    if (!object) return std::nullopt;
    out.emplace_back(std::string(*predicate), std::move(*object));
  }
}

}  // namespace velmora::compose::internal
