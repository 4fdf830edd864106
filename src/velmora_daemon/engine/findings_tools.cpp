/*
 * Carries the two finding tools from JSON arguments to response text. Each one converts the
 * arguments to a typed request, runs the engine operation and serializes its result, and a failure
 * at either of the first two steps is turned into an MCP error.
 */
#include "velmora_daemon/engine/findings_tools.hpp"

#include "velmora_daemon/engine/engine_error.hpp"
#include "velmora_daemon/engine/findings_attest.hpp"
#include "velmora_daemon/engine/findings_register.hpp"

namespace velmora::daemon::engine {

std::expected<std::string, mcp::McpError> run_register_finding(OperationHost& host, hypergraph_core::WorkspaceId workspace,
                                                               const nlohmann::json& args, std::stop_token stop) {
  auto req = register_finding_request_from_json(args);
  // Arguments that do not convert are answered here, before the host is touched; errors of the
  // operation itself take the other path, through engine_error_to_mcp.
  if (!req) return std::unexpected(bad_args_error("bad finding args: " + req.error(), "finding_args"));
  auto r = register_finding(host, workspace, *req, std::move(stop));
  if (!r) return std::unexpected(engine_error_to_mcp(r.error()));
  return to_json_text(*r);
}

std::expected<std::string, mcp::McpError> run_register_no_findings(OperationHost& host,
                                                                   hypergraph_core::WorkspaceId workspace,
                                                                   const nlohmann::json& args,
                                                                   std::stop_token stop) {
  auto req = register_no_findings_request_from_json(args);
  // Uses its own message and tag, so a caller can tell which tool's arguments were refused.
  if (!req) return std::unexpected(bad_args_error("bad no-findings args: " + req.error(), "no_findings_args"));
  auto r = register_no_findings(host, workspace, *req, std::move(stop));
  if (!r) return std::unexpected(engine_error_to_mcp(r.error()));
  return to_json_text(*r);
}

}  // namespace velmora::daemon::engine
