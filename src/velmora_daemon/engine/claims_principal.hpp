#pragma once
// Speaker labels: a caller-chosen label maps to one stable principal, kept in
// the table principal_labels of the workspace's own SQLite file.
#include <expected>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/error.hpp"

namespace velmora::daemon::engine {

// The table script, run before every lookup.
inline constexpr std::string_view kPrincipalLabelsSchema =
    "CREATE TABLE IF NOT EXISTS principal_labels ("
    "label TEXT PRIMARY KEY, "
    "principal_id TEXT NOT NULL UNIQUE, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";

// The principal of `label` (unchanged, the empty label included), minting and
// storing one when the label is new. Runs on the workspace store's own
// connection under the store's mutex, so a label insert is serialised with
// the store's appends and never waits for SQLite's file lock against them.
//
// A new label is inserted only if no row holds it yet, then read back, so two
// callers introducing the same label at once both get the principal that was
// stored first.
//
// Errors (ClaimsError): Sqlite ("sqlite error: ...") when the script, insert
// or read-back fails; InvalidShape "stored
// principal_id is malformed: invalid ULID: ..." for a stored text that is not
// a ULID.
[[nodiscard]] std::expected<hypergraph_core::PrincipalId, claims::ClaimsError> principal_for_label(
    const hypergraph_core::HypergraphStore& store, std::string_view label);

}  // namespace velmora::daemon::engine
