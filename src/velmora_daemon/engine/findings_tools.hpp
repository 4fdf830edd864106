#pragma once
// The finding tools from their argument objects to their answers, below the
// MCP layer (see claims_tools.hpp).
#include <expected>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_daemon/engine/operation_frame.hpp"
#include "velmora_daemon/mcp/mcp_error.hpp"

namespace velmora::daemon::engine {

// `args`: the argument record as an object, claim_id and rule_id only when
// given, span_ids only when not empty. The response text, or "bad finding
// args: …" (finding_args) or the engine error.
[[nodiscard]] std::expected<std::string, mcp::McpError> run_register_finding(OperationHost& host,
                                                                             hypergraph_core::WorkspaceId workspace,
                                                                             const nlohmann::json& args,
                                                                             std::stop_token stop = {});

// `args`: scope_node_ids left out when empty. The result text, or "bad
// no-findings args: …" (no_findings_args) or the engine error.
[[nodiscard]] std::expected<std::string, mcp::McpError> run_register_no_findings(
    OperationHost& host, hypergraph_core::WorkspaceId workspace, const nlohmann::json& args,
    std::stop_token stop = {});

}  // namespace velmora::daemon::engine
