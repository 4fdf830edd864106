/*
 * Runs each claim tool in the same three steps: arguments become typed values, the matching engine
 * operation is called, and its outcome becomes either an answer or an McpError. Arguments are
 * checked before the engine is entered, so a malformed call takes no store lock and writes
 * nothing.
 */
#include "velmora_daemon/engine/claims_tools.hpp"

#include "velmora_claims/evidence_ref.hpp"
#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/claims_commit.hpp"
#include "velmora_daemon/engine/claims_provenance.hpp"
#include "velmora_daemon/engine/claims_request.hpp"
#include "velmora_daemon/engine/engine_error.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

namespace {

// Checks the form of the id only; whether a node with that id exists is settled later by the
// engine operation.
std::expected<hg::NodeId, mcp::McpError> parse_claim_id(std::string_view text) {
  auto id = hg::NodeId::parse(text);
  if (!id)
    return std::unexpected(
        bad_args_error("invalid claim_id: " + hg::HypergraphError::invalid_ulid(id.error()).message(), "claim_id"));
  return *id;
}

}  // namespace

std::expected<nlohmann::json, mcp::McpError> run_author_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                              const nlohmann::json& args, std::stop_token stop) {
  // A kind that is a string but not a dotted name passes this step and comes back from
  // author_claim as an engine error.
  auto req = claim_create_request_from_json(args);
  if (!req) return std::unexpected(bad_args_error("bad claim args: " + req.error(), "claim_args"));
  auto id = author_claim(host, workspace, *req, std::move(stop));
  if (!id) return std::unexpected(engine_error_to_mcp(id.error()));
  return nlohmann::json{{"claim_id", id->to_string()}};
}

std::expected<std::string, mcp::McpError> run_commit_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                           std::string_view claim_id, const nlohmann::json& evidence,
                                                           std::stop_token stop) {
  // The id is parsed before the evidence, so a call with both wrong reports claim_id.
  auto id = parse_claim_id(claim_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto refs = claims::evidence_refs_from_json(evidence);
  if (!refs) return std::unexpected(bad_args_error("bad evidence: " + refs.error(), "evidence"));
  auto result = commit_claim(host, workspace, *id, *refs, std::move(stop));
  if (!result) return std::unexpected(engine_error_to_mcp(result.error()));
  return to_json_text(*result);
}

std::expected<nlohmann::json, mcp::McpError> run_get_provenance(const OperationHost& host, hg::WorkspaceId workspace,
                                                                std::string_view claim_id) {
  auto id = parse_claim_id(claim_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto chain = get_provenance(host, workspace, *id);
  if (!chain) return std::unexpected(engine_error_to_mcp(chain.error()));
  // The move hands over the JSON tree; returning *chain alone would copy it.
  return std::move(*chain);
}

}  // namespace velmora::daemon::engine
