#pragma once
// What every request on a connection shares and carries: the server (its
// tools, its tasks and what the tools work on), what is known of the client,
// a request's context and a request's outcome. The bottom of mcp/: it
// includes no other header of it but mcp_error.hpp.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "velmora_cite/runtime.hpp"
#include "velmora_common/ulid.hpp"
#include "velmora_daemon/engine/engine.hpp"
#include "velmora_daemon/mcp/mcp_error.hpp"

namespace velmora::daemon::mcp {

struct ToolCatalogue;
class TaskProcessor;
class MemoryReturn;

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
  nlohmann::json id;  // as the request line gave it: a string or an integer
  // Requested when the client cancels the request or the connection ends.
  std::stop_token stop;
  std::shared_ptr<PeerRecord> peer;
};

// A request's answer: its result object, or its JSON-RPC error.
using RequestOutcome = std::expected<nlohmann::json, McpError>;
// The same with the result already written as JSON text (a task's outcome,
// made once as the task ends).
using ResultText = std::expected<std::string, McpError>;

// One per process, built whole by make_mcp_server (make_server.hpp) before
// anything shares it, and never changed afterwards: the task processor and
// the memory return change only behind their own locks.
struct McpServer {
  std::filesystem::path library_root;
  common::Ulid workspace_id{};  // the bound workspace
  // What the catalogue's tools work on. A server for the transport alone
  // (tests) has neither and serves a tool table of its own.
  engine::Engine engine;
  std::shared_ptr<const cite::CiteRuntime> cite;
  // The router and its tools/list answer, made once.
  std::shared_ptr<const ToolCatalogue> catalogue;
  std::shared_ptr<TaskProcessor> tasks;
  // When the memory that requests and tasks let go goes back to the system.
  std::shared_ptr<MemoryReturn> memory;
};

}  // namespace velmora::daemon::mcp
