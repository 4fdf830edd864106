#pragma once
// The claim tools from their arguments to their answers, below the MCP
// layer: argument checks (bad_args_error), the engine operation, and the
// tool error of any failure (engine_error_to_mcp). The handlers only write
// their argument records as JSON and wrap the answer as a tool result.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"
#include "velmora_daemon/mcp/mcp_error.hpp"

namespace velmora::daemon::engine {

// `args` is the argument record written as an object, optional fields left
// out. {"claim_id": …}, or "bad claim args: …" (claim_args) or the engine
// error.
[[nodiscard]] std::expected<nlohmann::json, mcp::McpError> run_author_claim(OperationHost& host,
                                                                            hypergraph_core::WorkspaceId workspace,
                                                                            const nlohmann::json& args,
                                                                            std::stop_token stop = {});

// The compact result text {"claim_id":…,"edges_added":…}; "invalid
// claim_id: …" (claim_id) and "bad evidence: …" (evidence) before the engine
// runs.
[[nodiscard]] std::expected<std::string, mcp::McpError> run_commit_claim(OperationHost& host,
                                                                         hypergraph_core::WorkspaceId workspace,
                                                                         std::string_view claim_id,
                                                                         const nlohmann::json& evidence,
                                                                         std::stop_token stop = {});

// The provenance chain as a JSON value; "invalid claim_id: …" (claim_id)
// before the engine runs.
[[nodiscard]] std::expected<nlohmann::json, mcp::McpError> run_get_provenance(const OperationHost& host,
                                                                              hypergraph_core::WorkspaceId workspace,
                                                                              std::string_view claim_id);

}  // namespace velmora::daemon::engine
