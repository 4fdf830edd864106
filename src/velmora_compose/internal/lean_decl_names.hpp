#pragma once
// The declaration names of one Lean store (its tsr:declName statements, in
// the store's order), read through Redland's statement search and kept
// between calls while the store's database file is unchanged.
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

#include "velmora_ontology/lean_store.hpp"

namespace velmora::compose::internal {

// One project's store, opened through Redland at its first use, so a call
// answered from what was kept never opens it. The caller holds the store's
// read lock (lean_store_read_lock) meanwhile.
class StoreOnDemand {
 public:
  explicit StoreOnDemand(std::filesystem::path dir) : dir_(std::move(dir)) {}
  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
  // The open store; the opening error, at this and every later call, when
  // Redland refuses it.
  [[nodiscard]] std::expected<ontology::LeanStore*, ontology::OntologyError> get();

 private:
  std::filesystem::path dir_;
  std::optional<std::expected<ontology::LeanStore, ontology::OntologyError>> store_;
};

class DeclNames {
 public:
  struct Row {
    std::uint32_t subject_at = 0, subject_len = 0, name_at = 0, name_len = 0;
    ontology::RdfTerm::Type subject_type = ontology::RdfTerm::Type::Iri;
    ontology::RdfTerm::Type name_type = ontology::RdfTerm::Type::Literal;
  };

  void add(const ontology::RdfTerm& subject, const ontology::RdfTerm& name);
  // True when the rows are all the store's names; false for the first part
  // of them, in store order, that a read stopped after.
  [[nodiscard]] bool complete() const noexcept { return complete_; }
  void set_complete(bool complete) noexcept { complete_ = complete; }
  [[nodiscard]] const std::vector<Row>& rows() const noexcept { return rows_; }
  // The subject as a term (value and type only) and the name's lexical form
  // or IRI text.
  [[nodiscard]] ontology::RdfTerm subject(const Row& r) const;
  [[nodiscard]] std::string_view name(const Row& r) const noexcept {
    return std::string_view(text_).substr(r.name_at, r.name_len);
  }
  // Every statement about the subject of row `i`, looked up in `store` (the
  // store these names were read from) at the first call for that row and
  // kept with the names after. Absent when the look-up fails. Thread-safe.
  using Statements = std::vector<std::pair<std::string, ontology::RdfTerm>>;
  [[nodiscard]] std::optional<std::shared_ptr<const Statements>> statements_about(std::size_t i,
                                                                                  StoreOnDemand& store) const;

 private:
  // Subjects whose statements are kept at most; past it they start over.
  static constexpr std::size_t kMaxKeptSubjects = 4096;

  std::string text_;  // every subject and name, back to back
  std::vector<Row> rows_;
  bool complete_ = true;
  mutable std::mutex mu_;  // guards statements_
  mutable std::unordered_map<std::size_t, std::shared_ptr<const Statements>> statements_;
};

// Whether a name matches the layer's query: CONTAINS(STR(?name), query)
// holds for a literal's lexical form and an IRI's text, never for a blank
// node.
[[nodiscard]] bool name_matches(const DeclNames& names, const DeclNames::Row& row, std::string_view query) noexcept;

// The names of the store in `store`: those read by an earlier call when the database file (and its write-ahead
// log, when there is one) has the same identity as then, otherwise read
// afresh. A fresh read stops once it has met `enough` names matching
// `query` (0: never), since the query's rows then lie among them; what it
// read is the first part of the names, used again by a later call whose
// query finds `enough` matches in it (otherwise that call reads them all).
// What is read is kept only when the files did not
// change while it was read and had settled before (file_identity.hpp); a
// store with a rollback journal beside it is read afresh every time. Keeps
// the names of at most kMaxKeptStores stores, the most recently used.
// Failure: the store's error. Thread-safe.
inline constexpr std::size_t kMaxKeptStores = 16;
[[nodiscard]] std::expected<std::shared_ptr<const DeclNames>, ontology::OntologyError> store_decl_names(
    StoreOnDemand& store, std::string_view query, std::size_t enough);

}  // namespace velmora::compose::internal
