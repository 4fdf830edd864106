#pragma once
// OntologyError: the error of the Lean ontology store client, and
// ExportError, the Lean export failures it can carry. This system raises
// only Io, Store and Sparql (opening a store, running a query); the other
// variants belong to the export and Turtle loading done outside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::ontology {

// The RDF store behind the client, named in the Store, Sparql and
// TurtleLoad messages.
inline constexpr std::string_view kRdfStoreName = "redland";

class ExportError {
 public:
  enum class Kind { Spawn, Exit, Timeout, ToolchainMismatch, NotBuilt, ScriptNotFound };

  [[nodiscard]] static ExportError spawn(std::string program, std::error_code io);
  [[nodiscard]] static ExportError exit(std::int32_t code, std::string stderr_text);
  [[nodiscard]] static ExportError timeout(std::uint64_t seconds);
  [[nodiscard]] static ExportError toolchain_mismatch(std::string expected, std::string found);
  [[nodiscard]] static ExportError not_built(std::filesystem::path project_dir, std::string module);
  [[nodiscard]] static ExportError script_not_found(std::vector<std::filesystem::path> searched);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ExportError&, const ExportError&) = default;

 private:
  explicit ExportError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string a_, b_;
  std::int64_t number_ = 0;
  std::error_code io_;
  std::filesystem::path path_;
  std::vector<std::filesystem::path> paths_;
};

class OntologyError {
 public:
  enum class Kind {
    Io,
    TurtleParse,
    UnknownDeclarationClass,
    MissingPredicate,
    MalformedIri,
    InvalidIri,
    UnsupportedVersion,
    Store,
    Sparql,
    TurtleLoad,
    Schema,
    Export,
  };

  [[nodiscard]] static OntologyError io(std::error_code e);
  [[nodiscard]] static OntologyError turtle_parse(std::uint64_t line, std::string message);
  [[nodiscard]] static OntologyError unknown_declaration_class(std::string cls);
  [[nodiscard]] static OntologyError missing_predicate(std::string predicate, std::string subject);
  [[nodiscard]] static OntologyError malformed_iri(std::string iri);
  [[nodiscard]] static OntologyError invalid_iri(std::string iri);
  [[nodiscard]] static OntologyError unsupported_version(std::string version);
  // `text` is the RDF store's own error text.
  [[nodiscard]] static OntologyError store(std::string text);
  [[nodiscard]] static OntologyError sparql(std::string text);
  [[nodiscard]] static OntologyError turtle_load(std::string text);
  [[nodiscard]] static OntologyError schema(std::string first, std::string second);
  [[nodiscard]] static OntologyError export_failed(ExportError e);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text (the store's text for Store, Sparql and TurtleLoad).
  [[nodiscard]] const std::string& text() const { return a_; }
  [[nodiscard]] std::error_code io_error() const { return io_; }

  // "io: ...", "redland store error: ...", "redland sparql evaluation
  // error: ...", and the other fixed texts.
  [[nodiscard]] std::string message() const;
  // Text of the wrapped error (Io, Store, Sparql, TurtleLoad, Export).
  [[nodiscard]] std::optional<std::string> source() const;

  friend bool operator==(const OntologyError&, const OntologyError&) = default;

 private:
  explicit OntologyError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string a_, b_;
  std::uint64_t line_ = 0;
  std::error_code io_;
  std::optional<ExportError> export_;
};

}  // namespace velmora::ontology
