#pragma once
// The declaration names of one Lean store (its tsr:declName statements, in
// the store's order), read through Redland's statement search and kept
// between calls while the store's database file is unchanged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_ontology/lean_store.hpp"

namespace velmora::compose::internal {

class DeclNames {
 public:
  struct Row {
    std::uint32_t subject_at = 0, subject_len = 0, name_at = 0, name_len = 0;
    ontology::RdfTerm::Type subject_type = ontology::RdfTerm::Type::Iri;
    ontology::RdfTerm::Type name_type = ontology::RdfTerm::Type::Literal;
  };

  void add(const ontology::RdfTerm& subject, const ontology::RdfTerm& name);
  [[nodiscard]] const std::vector<Row>& rows() const noexcept { return rows_; }
  // The subject as a term (value and type only) and the name's lexical form
  // or IRI text.
  [[nodiscard]] ontology::RdfTerm subject(const Row& r) const;
  [[nodiscard]] std::string_view name(const Row& r) const noexcept {
    return std::string_view(text_).substr(r.name_at, r.name_len);
  }
  [[nodiscard]] std::size_t bytes() const noexcept { return text_.capacity() + rows_.capacity() * sizeof(Row); }

 private:
  std::string text_;  // every subject and name, back to back
  std::vector<Row> rows_;
};

// The names of the store open in `store`, whose directory is `store_dir`:
// those read by an earlier call when the database file (and its write-ahead
// log, when there is one) has the same identity as then, otherwise read
// afresh. What is read is kept for later calls only when the files did not
// change while it was read and had settled before (file_identity.hpp); a
// store with a rollback journal beside it is read afresh every time. Keeps
// the names of at most kMaxKeptStores stores, the most recently used.
// Failure: the store's error. Thread-safe.
inline constexpr std::size_t kMaxKeptStores = 16;
[[nodiscard]] std::expected<std::shared_ptr<const DeclNames>, ontology::OntologyError> store_decl_names(
    const std::filesystem::path& store_dir, ontology::LeanStore& store);

}  // namespace velmora::compose::internal
