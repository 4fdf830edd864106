#pragma once
// The declaration names of one Lean store (its tsr:declName statements, in
// the store's order), read with Redland's own statement search straight
// from the store's sqlite file (lean_store_sql.hpp; through Redland where
// that reader leaves a row to it) and kept between calls under the
// kept-state rule (velmora_common/kept_state.hpp): while the database file,
// its -wal and its -journal keep the look they had before the read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_compose/internal/lean_store_sql.hpp"
#include "velmora_ontology/lean_store.hpp"

namespace velmora::compose::internal {

// One project's store for one call: its sqlite file read directly, and
// Redland, each opened at its first use (a call answered from what was kept
// opens neither) and closed with this object, before the call ends. The
// caller holds the store's read lock (lean_store_read_lock) meanwhile.
class StoreOnDemand {
 public:
  using Statements = std::vector<std::pair<std::string, ontology::RdfTerm>>;

  explicit StoreOnDemand(std::filesystem::path dir) : dir_(std::move(dir)) {}
  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
  // The direct reader; null when SQLite cannot open the file (no file, a
  // file that is no database).
  [[nodiscard]] LeanStoreSql* sql();
  // The store opened through Redland; the opening error, at this and every
  // later call, when Redland refuses it.
  [[nodiscard]] std::expected<ontology::LeanStore*, ontology::OntologyError> redland();
  // lean_store_statements_about, read directly where it can be.
  [[nodiscard]] std::optional<Statements> statements_about(const ontology::RdfTerm& subject);

 private:
  std::filesystem::path dir_;
  std::optional<std::optional<LeanStoreSql>> sql_;
  std::optional<std::expected<ontology::LeanStore, ontology::OntologyError>> store_;
};

class DeclNames {
 public:
  // A name as Redland's walk gives it, and as the direct walk does.
  void add(const ontology::RdfTerm& subject, const ontology::RdfTerm& name);
  void add(const LeanStoreSql::SubjectId& subject, ontology::RdfTerm::Type name_type, std::string_view name);
  // True when the rows are all the store's names; false for the first part
  // of them, in store order, that a read stopped after.
  [[nodiscard]] bool complete() const noexcept { return complete_; }
  void set_complete(bool complete) noexcept { complete_ = complete; }
  // The names, in store order.
  [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
  // Name `i`'s lexical form or IRI text, and its kind.
  [[nodiscard]] std::string_view name(std::size_t i) const noexcept {
    return std::string_view(text_).substr(rows_[i].name_at, rows_[i].name_len);
  }
  [[nodiscard]] ontology::RdfTerm::Type name_type(std::size_t i) const noexcept {
    return static_cast<ontology::RdfTerm::Type>(kinds_[i] & kTypeMask);
  }
  // The subject of row `i` (value and type only) and every statement about
  // it, looked up in `store` (the store these names were read from) at the
  // first call for that row and kept with the names after. Absent when the
  // look-up fails. Thread-safe.
  using Statements = StoreOnDemand::Statements;
  struct About {
    ontology::RdfTerm subject;
    Statements statements;
  };
  [[nodiscard]] std::optional<std::shared_ptr<const About>> statements_about(std::size_t i,
                                                                             StoreOnDemand& store) const;
  // Bytes of the names (the statements kept are bounded apart).
  [[nodiscard]] std::size_t bytes() const noexcept {
    return text_.capacity() + rows_.capacity() * sizeof(Row) + kinds_.capacity();
  }

 private:
  // Subjects whose statements are kept at most; past it they start over.
  static constexpr std::size_t kMaxKeptSubjects = 4096;
  // kinds_: the name's type in the low bits, the subject's type above, and
  // whether `subject` is the subject's id in the store (the direct walk) or
  // the length of its text, which lies just before the name (Redland's).
  static constexpr std::uint8_t kTypeMask = 0x3, kSubjectShift = 2, kSubjectIsId = 0x10;
  struct Row {
    std::uint32_t name_at = 0, name_len = 0;
    std::int64_t subject = 0;
  };

  std::string text_;  // every name, and each subject's text Redland gave, back to back
  std::vector<Row> rows_;
  std::vector<std::uint8_t> kinds_;
  bool complete_ = true;
  mutable std::mutex mu_;  // guards statements_
  mutable std::unordered_map<std::size_t, std::shared_ptr<const About>> statements_;
};

// Whether name `i` matches the layer's query: CONTAINS(STR(?name), query)
// holds for a literal's lexical form and an IRI's text, never for a blank
// node.
[[nodiscard]] inline bool name_matches(const DeclNames& names, std::size_t i, std::string_view query) noexcept {
  return names.name_type(i) != ontology::RdfTerm::Type::Blank && names.name(i).find(query) != std::string_view::npos;
}

// The names of the store in `store`: those read by an earlier call while
// the database file, its -wal and its -journal keep the look they had
// before that read (FilesLook::of_sqlite), otherwise read afresh. A fresh
// read stops once it has met `enough` names matching `query` (0: never),
// since the query's rows then lie among them; what it read is the first
// part of the names, used again by a later call whose query finds `enough`
// matches in it (otherwise that call reads them all). What is read is kept
// only when its look had settled. Keeps the names of at most
// kMaxKeptStores stores, the most recently used. Failure: the store's
// error. Thread-safe.
inline constexpr std::size_t kMaxKeptStores = 16;
[[nodiscard]] std::expected<std::shared_ptr<const DeclNames>, ontology::OntologyError> store_decl_names(
    StoreOnDemand& store, std::string_view query, std::size_t enough);

}  // namespace velmora::compose::internal
