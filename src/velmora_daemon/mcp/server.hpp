#pragma once
// The server every request on a connection shares (McpServer: its tools,
// its tasks and what the tools work on), what is known of the client, and
// what each request carries.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_cite/runtime.hpp"
#include "velmora_common/ulid.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/request_line.hpp"

namespace velmora::daemon::mcp {

struct ToolCatalogue;
class TaskProcessor;

// What is known of the client on this connection. Thread-safe.
class PeerRecord {
 public:
  [[nodiscard]] bool has_client_params() const;
  // Stores the initialize parameters unless some are stored already; false
  // (and the first ones kept) when they were.
  bool set_client_params(nlohmann::json params);
  [[nodiscard]] std::optional<nlohmann::json> client_params() const;

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> params_;
};

struct RequestContext {
  nlohmann::json id;
  // Requested when the client cancels the request or the connection ends.
  std::stop_token stop;
  std::shared_ptr<PeerRecord> peer;
};

// One per process; never changed after start-up except through the task
// processor, which has its own lock.
struct McpServer {
  std::filesystem::path library_root;
  common::Ulid workspace_id{};  // the bound workspace
  std::shared_ptr<TaskProcessor> tasks;
  // The router and its tools/list answer, built once at start-up; tests put
  // a router with a slow tool here (use_router), everyone else keeps the
  // tool catalogue.
  std::shared_ptr<const ToolCatalogue> catalogue;
  // What the catalogue's tools work on; the daemon sets both before it
  // serves. A server for the transport alone (tests) has neither and serves
  // a tool table of its own (use_router).
  engine::Engine engine;
  std::shared_ptr<const cite::CiteRuntime> cite;
};

// A server with an empty task processor and the tool catalogue.
[[nodiscard]] std::shared_ptr<McpServer> make_mcp_server(std::filesystem::path library_root,
                                                         common::Ulid workspace_id);

}  // namespace velmora::daemon::mcp
