#pragma once
// The server as the daemon builds it, whole, before anything shares it: the
// tool catalogue (or a test's own tool table), an empty task processor, the
// memory return, and what the tools work on.
#include <filesystem>
#include <memory>
#include <optional>

#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp {

struct ServerParts {
  std::filesystem::path library_root;
  common::Ulid workspace_id{};
  engine::Engine engine;
  std::shared_ptr<const cite::CiteRuntime> cite;
  // The tools served: the 29 of the catalogue (tool_router()) when absent.
  std::optional<ToolRouter> router;
};

[[nodiscard]] std::shared_ptr<const McpServer> make_mcp_server(ServerParts parts);

}  // namespace velmora::daemon::mcp
