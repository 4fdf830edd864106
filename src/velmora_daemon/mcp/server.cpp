/*
 * Holds the client's initialize parameters behind one mutex: written at most once, then read as
 * copies.
 */
#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp {

bool PeerRecord::has_client_params() const {
  std::lock_guard lock(mutex_);
  return params_.has_value();
}

bool PeerRecord::set_client_params(nlohmann::json params) {
  std::lock_guard lock(mutex_);
  // Check and store share one lock, so of two racing callers exactly one gets true.
  if (params_) return false;
  params_ = std::move(params);
  return true;
}

std::optional<nlohmann::json> PeerRecord::client_params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

}  // namespace velmora::daemon::mcp
