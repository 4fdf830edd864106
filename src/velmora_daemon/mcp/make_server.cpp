/*
 * Assembles the server from its parts, starting with the memory return because the task processor
 * and the server share that one instance.
 */
#include "velmora_daemon/mcp/make_server.hpp"

#include "velmora_daemon/mcp/memory_return.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

std::shared_ptr<const McpServer> make_mcp_server(ServerParts parts) {
  auto memory = std::make_shared<MemoryReturn>();
  // The pointer is copied here, since the server below still moves from it.
  auto tasks = std::make_shared<TaskProcessor>(std::make_shared<common::BlockingPool>(), memory);
  // A router that was given is moved out of the optional; tool_router() runs only when none came.
  auto catalogue = std::make_shared<const ToolCatalogue>(parts.router ? std::move(*parts.router) : tool_router());
  return std::make_shared<const McpServer>(McpServer{.library_root = std::move(parts.library_root),
                                                     .workspace_id = parts.workspace_id,
                                                     .engine = std::move(parts.engine),
                                                     .cite = std::move(parts.cite),
                                                     .catalogue = std::move(catalogue),
                                                     .tasks = std::move(tasks),
                                                     .memory = std::move(memory)});
}

}  // namespace velmora::daemon::mcp
