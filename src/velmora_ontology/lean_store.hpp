#pragma once
// Lean ontology stores: `<home>/.velmora/lean/<project>/store.oxi`, a
// directory that holds one Redland store with sqlite storage in the file
// kLeanStoreDbName. The stores are written by the Lean ontology exporter,
// outside this system; the daemon opens them and runs SPARQL queries.
//
// A LeanStore is used by one thread at a time; different stores may be used
// from different threads at once.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_ontology/error.hpp"
#include "velmora_platform/file_lock.hpp"

namespace velmora::ontology {

// The Tessaran ontology namespace (the `tsr:` prefix of every Lean query).
inline constexpr std::string_view kTessaranNamespaceIri = "https://tessaran.dev/ontology#";

// The store's database file inside `store.oxi`, and the lock file beside it.
inline constexpr std::string_view kLeanStoreDbName = "rdf.sqlite";
inline constexpr std::string_view kLeanStoreLockName = "LOCK";

struct RdfTerm {
  enum class Type { Iri, Blank, Literal };
  Type type = Type::Literal;
  std::string value;     // IRI text, blank node id, or the literal's lexical form
  std::string datatype;  // literals: datatype IRI, "" for a plain literal
  std::string language;  // literals: language tag, or ""
  friend bool operator==(const RdfTerm&, const RdfTerm&) = default;
};

// One solution: variable name -> bound term; unbound variables are absent.
using Solution = std::map<std::string, RdfTerm>;

struct Triple {
  RdfTerm subject, predicate, object;
  friend bool operator==(const Triple&, const Triple&) = default;
};

struct QueryResults {
  enum class Form { Boolean, Solutions, Graph };
  Form form = Form::Boolean;
  bool boolean = false;             // ASK
  std::vector<Solution> solutions;  // SELECT, in the store's order
  std::vector<Triple> graph;        // CONSTRUCT, DESCRIBE
};

class LeanStore {
 public:
  LeanStore(LeanStore&&) noexcept;
  LeanStore& operator=(LeanStore&&) noexcept;
  LeanStore(const LeanStore&) = delete;
  LeanStore& operator=(const LeanStore&) = delete;
  // Closes the store and releases its lock.
  ~LeanStore();

  struct Impl;

 private:
  friend std::expected<LeanStore, OntologyError> lean_store_open(const std::filesystem::path&);
  friend std::expected<LeanStore, OntologyError> lean_store_open_read(const std::filesystem::path&);
  friend std::expected<QueryResults, OntologyError> lean_store_query(LeanStore&, std::string_view);
  friend std::expected<void, OntologyError> lean_store_for_each_with_predicate(
      LeanStore&, std::string_view, const std::function<bool(const RdfTerm&, const RdfTerm&)>&);
  friend std::expected<std::vector<RdfTerm>, OntologyError> lean_store_objects(LeanStore&, const RdfTerm&,
                                                                               std::string_view);
  friend std::expected<std::vector<std::pair<std::string, RdfTerm>>, OntologyError> lean_store_statements_about(
      LeanStore&, const RdfTerm&);
  explicit LeanStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates `store_dir` when missing (failure: Io), takes the store's
// exclusive lock (held until the store is dropped; another open handle of
// the same store makes this fail with Store), and opens the Redland store
// in it for reading and writing, creating an empty one when the directory
// holds none (failure: Store with Redland's text).
[[nodiscard]] std::expected<LeanStore, OntologyError> lean_store_open(const std::filesystem::path& store_dir);

// The same for reading only, under a shared lock: any number of readers, in
// this process or others, hold the store at once, while an exclusive holder
// (a writer) makes this fail with Store. Creates `store_dir` when missing;
// a directory without a database answers as an empty store and no database
// file is made.
[[nodiscard]] std::expected<LeanStore, OntologyError> lean_store_open_read(const std::filesystem::path& store_dir);

// The shared lock lean_store_open_read takes, alone: for a reader that
// answers from what it kept of the store and opens it only when it must.
// Creates `store_dir` when missing. Failure: Io for the directory, Store
// while a writer holds the store.
[[nodiscard]] std::expected<platform::FileLock, OntologyError> lean_store_read_lock(
    const std::filesystem::path& store_dir);

// Parses and evaluates a SPARQL 1.1 query: the boolean of an ASK, the
// solutions of a SELECT, the triples of a CONSTRUCT or DESCRIBE. Parse and
// evaluation failures: Sparql with Redland's text. Writes nothing.
[[nodiscard]] std::expected<QueryResults, OntologyError> lean_store_query(LeanStore& store, std::string_view sparql);

// The statement look-ups, for reads whose shape a SPARQL engine would
// evaluate as a nested loop. Both go through Redland's own statement search
// and write nothing.
//
// Calls `visit(subject, object)` for every statement whose predicate is the
// IRI `predicate_iri`, in the store's order (the order a query's triple
// pattern meets them), until it returns false. Redland is held for the
// whole walk, so `visit` must not call back into a store. Failure: Store
// with Redland's text.
[[nodiscard]] std::expected<void, OntologyError> lean_store_for_each_with_predicate(
    LeanStore& store, std::string_view predicate_iri, const std::function<bool(const RdfTerm&, const RdfTerm&)>& visit);

// The objects of the statements (subject, predicate_iri, ?), in the store's
// order; none for a literal subject. Failure: Store with Redland's text.
[[nodiscard]] std::expected<std::vector<RdfTerm>, OntologyError> lean_store_objects(LeanStore& store,
                                                                                    const RdfTerm& subject,
                                                                                    std::string_view predicate_iri);

// The (predicate IRI, object) of every statement about `subject`, in the
// store's order: for one predicate, the order lean_store_objects gives.
// None for a literal subject. One look-up where lean_store_objects would
// take one per predicate. Failure: Store with Redland's text.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, RdfTerm>>, OntologyError> lean_store_statements_about(
    LeanStore& store, const RdfTerm& subject);

// Every backslash doubled, then every double quote preceded by a backslash,
// so the text can stand between double quotes in a SPARQL string literal.
// Nothing else is changed: a line feed still makes the query invalid.
[[nodiscard]] std::string escape_sparql_literal(std::string_view text);

// "PREFIX tsr: <" kTessaranNamespaceIri ">\n"
[[nodiscard]] std::string tessaran_prefix_line();

}  // namespace velmora::ontology
