#include "velmora_daemon/mcp/server.hpp"

#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

bool PeerRecord::has_client_params() const {
  std::lock_guard lock(mutex_);
  return params_.has_value();
}

bool PeerRecord::set_client_params(nlohmann::json params) {
  std::lock_guard lock(mutex_);
  if (params_) return false;
  params_ = std::move(params);
  return true;
}

std::optional<nlohmann::json> PeerRecord::client_params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

std::shared_ptr<McpServer> make_mcp_server(std::filesystem::path library_root, common::Ulid workspace_id) {
  auto server = std::make_shared<McpServer>();
  server->library_root = std::move(library_root);
  server->workspace_id = workspace_id;
  server->tasks = std::make_shared<TaskProcessor>(std::make_shared<common::BlockingPool>());
  use_router(*server, tool_router());
  return server;
}

}  // namespace velmora::daemon::mcp
