/*
 * Builds the two ontology error types and renders them as text. Each factory sets the kind and
 * just the fields that kind needs, leaving the others at their defaults, so the defaulted
 * comparison sees no stray values. The string slots a_ and b_ change meaning with the kind, so
 * message() has to read them the way the matching factory filled them. An OntologyError can carry
 * a whole ExportError and then shows that error's text unchanged.
 */
#include "velmora_ontology/error.hpp"

#include "velmora_common/log.hpp"

namespace velmora::ontology {

ExportError ExportError::spawn(std::string program, std::error_code io) {
  ExportError e(Kind::Spawn);
  e.a_ = std::move(program);
  e.io_ = io;
  return e;
}
ExportError ExportError::exit(std::int32_t code, std::string stderr_text) {
  ExportError e(Kind::Exit);
  e.number_ = code;
  e.a_ = std::move(stderr_text);
  return e;
}
ExportError ExportError::timeout(std::uint64_t seconds) {
  ExportError e(Kind::Timeout);
  // number_ is signed because it also holds exit codes. message() casts it back, so a count above
  // the signed maximum still prints as given.
  e.number_ = static_cast<std::int64_t>(seconds);
  return e;
}
ExportError ExportError::toolchain_mismatch(std::string expected, std::string found) {
  ExportError e(Kind::ToolchainMismatch);
  e.a_ = std::move(expected);
  e.b_ = std::move(found);
  return e;
}
ExportError ExportError::not_built(std::filesystem::path project_dir, std::string module) {
  ExportError e(Kind::NotBuilt);
  e.path_ = std::move(project_dir);
  e.a_ = std::move(module);
  return e;
}
ExportError ExportError::script_not_found(std::vector<std::filesystem::path> searched) {
  ExportError e(Kind::ScriptNotFound);
  e.paths_ = std::move(searched);
  return e;
}

std::string ExportError::message() const {
  switch (kind_) {
    case Kind::Spawn: return "failed to spawn `" + a_ + "`: " + io_.message();
    case Kind::Exit: return "lake exited with code " + std::to_string(number_) + "; stderr:\n" + a_;
    case Kind::Timeout:
      return "lake exe did not exit within " + std::to_string(static_cast<std::uint64_t>(number_)) +
             "s wall clock; process group SIGKILLed";
    case Kind::ToolchainMismatch: return "toolchain mismatch: expected " + a_ + ", found " + b_;
    case Kind::NotBuilt:
      return "host project at " + path_.string() + " is not built (missing module `" + a_ +
             "`); run `lake build` in the project before retrying";
    case Kind::ScriptNotFound: {
      std::string list = "[";
      // The separator goes before each path but the first: no paths give [], and two give one
      // comma between the quoted paths.
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (i) list += ", ";
        list += log::debug_quote(paths_[i].string());
      }
      return "export script not found in any of: " + list + "]";
    }
  }
  // Reached only if kind_ holds no listed value. Leaving out a default lets the compiler warn when
  // a new Kind has no text.
  return {};
}

OntologyError OntologyError::io(std::error_code e) {
  OntologyError o(Kind::Io);
  o.io_ = e;
  return o;
}
OntologyError OntologyError::turtle_parse(std::uint64_t line, std::string message) {
  OntologyError o(Kind::TurtleParse);
  o.line_ = line;
  o.a_ = std::move(message);
  return o;
}
OntologyError OntologyError::unknown_declaration_class(std::string cls) {
  OntologyError o(Kind::UnknownDeclarationClass);
  o.a_ = std::move(cls);
  return o;
}
// The predicate goes first and the subject second, as message() expects: ("p", "s") reads "missing
// required predicate `p` on s".
OntologyError OntologyError::missing_predicate(std::string predicate, std::string subject) {
  OntologyError o(Kind::MissingPredicate);
  o.a_ = std::move(predicate);
  o.b_ = std::move(subject);
  return o;
}
OntologyError OntologyError::malformed_iri(std::string iri) {
  OntologyError o(Kind::MalformedIri);
  o.a_ = std::move(iri);
  return o;
}
OntologyError OntologyError::invalid_iri(std::string iri) {
  OntologyError o(Kind::InvalidIri);
  o.a_ = std::move(iri);
  return o;
}
OntologyError OntologyError::unsupported_version(std::string version) {
  OntologyError o(Kind::UnsupportedVersion);
  o.a_ = std::move(version);
  return o;
}
// The text is kept bare, for text() and source(); message() adds the prefix. "disk full" becomes
// "redland store error: disk full".
OntologyError OntologyError::store(std::string text) {
  OntologyError o(Kind::Store);
  o.a_ = std::move(text);
  return o;
}
OntologyError OntologyError::sparql(std::string text) {
  OntologyError o(Kind::Sparql);
  o.a_ = std::move(text);
  return o;
}
OntologyError OntologyError::turtle_load(std::string text) {
  OntologyError o(Kind::TurtleLoad);
  o.a_ = std::move(text);
  return o;
}
// The two parts are joined by a colon: ("x", "y") reads "schema error: x: y".
OntologyError OntologyError::schema(std::string first, std::string second) {
  OntologyError o(Kind::Schema);
  o.a_ = std::move(first);
  o.b_ = std::move(second);
  return o;
}
OntologyError OntologyError::export_failed(ExportError e) {
  OntologyError o(Kind::Export);
  // message() and source() dereference export_ for Kind::Export without a test, so an error of
  // that kind must have it filled.
  o.export_ = std::move(e);
  return o;
}

std::string OntologyError::message() const {
  // Made a std::string because the constant is a string_view, which cannot be joined to a literal
  // with + here.
  const std::string store_name(kRdfStoreName);
  switch (kind_) {
    case Kind::Io: return "io: " + io_.message();
    case Kind::TurtleParse: return "turtle parse error at line " + std::to_string(line_) + ": " + a_;
    case Kind::UnknownDeclarationClass: return "unknown declaration class: " + a_;
    case Kind::MissingPredicate: return "missing required predicate `" + a_ + "` on " + b_;
    case Kind::MalformedIri: return "malformed IRI: " + a_;
    case Kind::InvalidIri: return "invalid IRI: " + a_;
    case Kind::UnsupportedVersion:
      return "unsupported ontology version: found " + a_ + ", this consumer supports 0.1.x and 0.2.x";
    case Kind::Store: return store_name + " store error: " + a_;
    case Kind::Sparql: return store_name + " sparql evaluation error: " + a_;
    case Kind::TurtleLoad: return store_name + " turtle load error: " + a_;
    case Kind::Schema: return "schema error: " + a_ + ": " + b_;
    case Kind::Export: return export_->message();
  }
  return {};
}

// For Export this equals message(), which adds no prefix of its own, so printing both repeats the
// text.
std::optional<std::string> OntologyError::source() const {
  switch (kind_) {
    case Kind::Io: return io_.message();
    case Kind::Store:
    case Kind::Sparql:
    case Kind::TurtleLoad: return a_;
    case Kind::Export: return export_->message();
    // The other kinds describe a problem by themselves and wrap no underlying error.
    default: return std::nullopt;
  }
}

}  // namespace velmora::ontology
