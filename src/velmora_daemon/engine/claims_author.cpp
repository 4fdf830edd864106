#include "velmora_daemon/engine/claims_author.hpp"

#include <utility>

#include "velmora_claims/principal.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;
using claims::ClaimsError;

std::expected<hg::NodeId, EngineError> author_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                    const claims::ClaimCreateRequest& req, std::stop_token stop) {
  auto registry = check_workspace(host, workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  hg::PrincipalId speaker = hg::PrincipalId::mint();
  if (req.speaker_label) {
    // Before the kind check and the exclusive section, so a new label's row
    // stays when the call fails later; the read section only keeps the store
    // in place while its connection does the label's SQL.
    auto labels = host.read_stores();
    auto store = section_store(labels, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    auto labelled = claims::principal_for_label(**store, *req.speaker_label);
    if (!labelled) return std::unexpected(EngineError::claims(std::move(labelled.error())));
    speaker = *labelled;
  }

  auto kind = hg::SchemaKind::make(req.kind);
  if (!kind) return std::unexpected(EngineError::bad_request("kind: " + kind.error().message()));

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  // Everything resolves and builds before the one write, so a bad
  // reference leaves no partial claim behind.
  auto drafts = claims::draft_claim(req, std::move(*kind), speaker, workspace, write->store());
  if (!drafts) return std::unexpected(EngineError::claims(std::move(drafts.error())));
  const hg::NodeId claim_id = drafts->nodes.front().id;
  WriteBatch batch(workspace, *registry);
  // A record that does not build is a bad claim, not a store failure.
  if (auto added = batch.add(std::move(*drafts)); !added)
    return std::unexpected(EngineError::claims(ClaimsError::substrate(std::move(added.error()))));

  // A sync that fails (the worker gone or past its deadline) leaves a whole
  // claim, which the next start indexes.
  if (auto committed = write->commit(batch); !committed) return std::unexpected(std::move(committed.error()));
  return claim_id;
}

}  // namespace velmora::daemon::engine
