#pragma once
// Speaker labels: a caller-chosen label maps to one stable principal, kept by
// the workspace's store (HypergraphStore::principal_for_label).
#include <expected>
#include <string_view>

#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_claims/error.hpp"

namespace velmora::claims {

// The principal of `label` (unchanged, the empty label included), minting and
// storing one when the label is new; see the store's call for who wins when
// two callers introduce one label at once.
//
// Errors (ClaimsError): Sqlite ("sqlite error: ...") when the insert or the
// read-back fails; InvalidShape "stored principal_id is malformed: invalid
// ULID: ..." for a stored text that is not a ULID.
[[nodiscard]] std::expected<hypergraph_core::PrincipalId, ClaimsError> principal_for_label(
    const hypergraph_core::HypergraphStore& store, std::string_view label);

}  // namespace velmora::claims
