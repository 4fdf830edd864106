#pragma once
// HypergraphError: the one error type of hypergraph_core. Every message text
// of the component is produced by message() below.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora_common/ulid.hpp"

namespace velmora::hypergraph_core {

class HypergraphError {
 public:
  // Declaration order matters to nobody but the debug form; keep it stable.
  enum class Kind {
    MalformedSchemaKind,
    UnknownSchemaKind,
    SchemaCompile,
    SchemaValidation,
    InvalidUlid,
    AppendOnlyViolation,
    Storage,
    Json,
  };

  [[nodiscard]] static HypergraphError malformed_schema_kind(std::string text);
  [[nodiscard]] static HypergraphError unknown_schema_kind(std::string kind);
  [[nodiscard]] static HypergraphError schema_compile(std::string kind, std::string message);
  [[nodiscard]] static HypergraphError schema_validation(std::string kind, std::vector<std::string> errors);
  [[nodiscard]] static HypergraphError invalid_ulid(velmora::common::UlidDecodeError e);
  [[nodiscard]] static HypergraphError append_only_violation(std::string text);
  [[nodiscard]] static HypergraphError storage(std::string text);
  // A SQL call that failed with SQLite's result code `sqlite_code` (busy,
  // I/O, corruption...); its primary code is kept, 0 counting as
  // SQLITE_ERROR.
  [[nodiscard]] static HypergraphError storage(std::string text, int sqlite_code);
  // `json_error` is the JSON reader's or writer's own text.
  [[nodiscard]] static HypergraphError json(std::string json_error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text: the rejected kind text, the kind's text (the three
  // schema variants), the SQLite text (AppendOnlyViolation, Storage) or the
  // JSON error text. Empty for InvalidUlid.
  [[nodiscard]] const std::string& text() const { return text_; }
  // SchemaCompile's message.
  [[nodiscard]] const std::string& compile_message() const { return detail_; }
  // SchemaValidation's error texts, in the validator's order.
  [[nodiscard]] const std::vector<std::string>& validation_errors() const { return errors_; }
  // InvalidUlid's decode error.
  [[nodiscard]] std::optional<velmora::common::UlidDecodeError> ulid_error() const { return ulid_; }
  // Storage raised by the database itself rather than by a row whose content
  // does not read (wrong storage class, bad UTF-8, bad schema_version).
  // Readers that skip unreadable rows must still fail on these: a busy or
  // failing file says nothing about whether the row exists.
  [[nodiscard]] bool is_database_failure() const { return kind_ == Kind::Storage && sqlite_code_ != 0; }
  // SQLite's primary result code for a database failure, else 0.
  [[nodiscard]] int sqlite_code() const { return sqlite_code_; }

  // Display form, e.g. "storage error: database is locked".
  [[nodiscard]] std::string message() const;
  // Variant name and payload, e.g. `Storage("x")`,
  // `SchemaCompile { kind: SchemaKind("a.b"), message: "m" }`.
  [[nodiscard]] std::string debug() const;
  // Text of the wrapped error: the decode error for InvalidUlid, the JSON
  // error for Json; absent for every other variant.
  [[nodiscard]] std::optional<std::string> source() const;

  // The stored id of the row that did not read, when a listing met one
  // (empty otherwise); the message stays the row's own.
  [[nodiscard]] const std::string& row_id() const { return row_id_; }
  [[nodiscard]] HypergraphError with_row_id(std::string id) && {
    row_id_ = std::move(id);
    return std::move(*this);
  }

  // The row id is where the error was met, not part of what it is.
  friend bool operator==(const HypergraphError& a, const HypergraphError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.detail_ == b.detail_ && a.errors_ == b.errors_ &&
           a.ulid_ == b.ulid_ && a.sqlite_code_ == b.sqlite_code_;
  }

 private:
  HypergraphError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string detail_;
  std::vector<std::string> errors_;
  std::optional<velmora::common::UlidDecodeError> ulid_;
  int sqlite_code_ = 0;
  std::string row_id_;
};

}  // namespace velmora::hypergraph_core
