#pragma once
// ClaimsError: the error of the claims model (evidence resolution, the
// provenance walk). All its message texts are produced by message().
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "hypergraph_core/error.hpp"

namespace velmora::claims {

class ClaimsError {
 public:
  enum class Kind { Substrate, UnresolvedEvidence, InvalidShape, Io, Sqlite, Unavailable };

  struct SqliteFailure {
    int code = 0;      // SQLite's (extended) result code
    std::string text;  // SQLite's message
    friend bool operator==(const SqliteFailure&, const SqliteFailure&) = default;
  };

  [[nodiscard]] static ClaimsError substrate(hypergraph_core::HypergraphError e);
  [[nodiscard]] static ClaimsError unresolved_evidence(std::string text);
  [[nodiscard]] static ClaimsError invalid_shape(std::string text);
  [[nodiscard]] static ClaimsError io(std::filesystem::path path, std::error_code source);
  [[nodiscard]] static ClaimsError sqlite(SqliteFailure failure);
  [[nodiscard]] static ClaimsError unavailable(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The wrapped store error (Substrate only).
  [[nodiscard]] const hypergraph_core::HypergraphError* substrate_error() const;
  // The carried text of UnresolvedEvidence, InvalidShape and Unavailable.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::error_code io_error() const { return io_; }
  [[nodiscard]] const SqliteFailure& sqlite_failure() const { return sqlite_; }

  // "substrate error: ...", "evidence not found: ...", "invalid claim shape:
  // ...", "io error at <path>: <os text>", "sqlite error: ...", "evidence
  // layer unavailable: ...".
  [[nodiscard]] std::string message() const;
  // Variant name and payload, e.g. `UnresolvedEvidence("node X not found")`,
  // `Io { path: "/a", source: Os { code: 2, message: "No such file or directory" } }`.
  [[nodiscard]] std::string debug() const;
  // Message of the wrapped error: the HypergraphError (Substrate), the I/O
  // error (Io), the SQLite error (Sqlite); absent otherwise.
  [[nodiscard]] std::optional<std::string> source() const;

  friend bool operator==(const ClaimsError&, const ClaimsError&) = default;

 private:
  explicit ClaimsError(Kind k) : kind_(k) {}

  Kind kind_;
  std::optional<hypergraph_core::HypergraphError> substrate_;
  std::string text_;
  std::filesystem::path path_;
  std::error_code io_;
  SqliteFailure sqlite_;
};

}  // namespace velmora::claims
