#pragma once
// The composer's blocking layers run on a pool of their own (layer_pool(),
// at most kLayerThreads at once, the rest waiting in order), each as a
// LayerTask: work whose awaiter gave up before a thread took it never runs.
// So however many compositions are cancelled or time out, no more than
// kLayerThreads threads are ever left finishing work nobody waits for.
// Thread-safe.
#include <atomic>
#include <cstddef>
#include <functional>

#include "velmora_common/blocking_pool.hpp"

namespace velmora::compose::internal {

inline constexpr std::size_t kLayerThreads = 16;

// One piece of blocking work, taken at most once.
class LayerTask {
 public:
  explicit LayerTask(std::move_only_function<void()> work) : work_(std::move(work)) {}

  // Runs the work unless it was given up or already run; whether this call
  // ran it.
  bool run_if_untaken();
  // Gives the work up unless it was already taken; whether it will now
  // never run.
  bool give_up_if_untaken();

 private:
  std::atomic<bool> taken_{false};
  std::move_only_function<void()> work_;
};

// The process's pool of kLayerThreads for layer tasks.
[[nodiscard]] common::BlockingPool& layer_pool();

}  // namespace velmora::compose::internal
