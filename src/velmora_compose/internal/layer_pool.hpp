#pragma once
// The threads the composer's blocking layers run on: at most kLayerThreads,
// started as work comes and kept for the next; work that finds them all
// busy waits in order. Work whose awaiter gave up before a thread took it
// never runs. So however many compositions are cancelled or time out, no
// more than kLayerThreads threads are ever left finishing their work, none
// is detached, and the pool joins them when it ends. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

class LayerPool {
 public:
  explicit LayerPool(std::size_t max_threads);
  // Stops the threads once their work in hand is done and joins them; work
  // still waiting is not run.
  ~LayerPool();
  LayerPool(const LayerPool&) = delete;
  LayerPool& operator=(const LayerPool&) = delete;

  // The process's pool of kLayerThreads.
  static LayerPool& shared();

  // Queues the task for the next free thread, starting one while fewer than
  // the bound run. Never blocks. The text of the failure when the task can
  // be neither queued nor given a thread (none runs and none can be
  // started); it is not run then.
  [[nodiscard]] std::optional<std::string> submit(std::shared_ptr<LayerTask> task) noexcept;

  [[nodiscard]] std::size_t threads() const;

 private:
  void loop(std::stop_token stop);

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<LayerTask>> queue_;
  std::size_t idle_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace velmora::compose::internal
