#pragma once
// Turning a fetched record into a new library entry.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "velmora_cite/error.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/records.hpp"
#include "velmora_common/time.hpp"

namespace velmora::cite {

struct AddedNew {
  std::string key;
  AuditStatus status = AuditStatus::Verified;
  friend bool operator==(const AddedNew&, const AddedNew&) = default;
};
struct AddedExisting {
  std::string key;  // the duplicate found; nothing was written
  friend bool operator==(const AddedExisting&, const AddedExisting&) = default;
};
using AddOutcome = std::variant<AddedNew, AddedExisting>;

// Stores `identifier` into the field of `kind` (doi, arxiv_id, isbn, url),
// replacing whatever it held.
void set_identifier(Metadata& metadata, IdentifierKind kind, std::string_view identifier);

// Derives the key (generate_citekey with the first author's text before its
// comma, trimmed), writes the entry, and for `verified` appends the first
// audit event and writes it again. Takes no lock: the caller holds the
// library lock so nothing is added between the scan and the write. A failure
// after the first write leaves the entry as first written.
[[nodiscard]] std::expected<AddOutcome, CiteError> add_entry(const std::filesystem::path& root, IdentifierKind kind,
                                                             SourceOfTruth source, Metadata metadata,
                                                             AuditStatus status,
                                                             const common::Clock& clock = common::SystemClock{});

}  // namespace velmora::cite
