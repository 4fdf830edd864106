#include "velmora_claims/principal.hpp"

#include "hypergraph_core/error.hpp"

namespace velmora::claims {

using hypergraph_core::HypergraphError;

std::expected<hypergraph_core::PrincipalId, ClaimsError> principal_for_label(
    const hypergraph_core::HypergraphStore& store, std::string_view label) {
  auto id = store.principal_for_label(label);
  if (id) return *id;
  const HypergraphError& e = id.error();
  if (e.kind() == HypergraphError::Kind::InvalidUlid)
    return std::unexpected(ClaimsError::invalid_shape("stored principal_id is malformed: " + e.message()));
  // A text of the store's own (no row after the insert) counts as SQLITE_ERROR.
  return std::unexpected(ClaimsError::sqlite({e.is_database_failure() ? e.sqlite_code() : 1, e.text()}));
}

}  // namespace velmora::claims
