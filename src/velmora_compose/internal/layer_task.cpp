#include "velmora_compose/internal/layer_task.hpp"

namespace velmora::compose::internal {

bool LayerTask::run_if_untaken() {
  if (taken_.exchange(true)) return false;
  work_();
  work_ = nullptr;  // what the work holds goes with it
  return true;
}

bool LayerTask::give_up_if_untaken() {
  if (taken_.exchange(true)) return false;
  work_ = nullptr;
  return true;
}

common::BlockingPool& layer_pool() {
  // Never destroyed: its threads may still finish work as the process ends.
  static auto* pool = new common::BlockingPool(kLayerThreads);
  return *pool;
}

}  // namespace velmora::compose::internal
