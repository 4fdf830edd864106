#include "velmora_compose/internal/layer_pool.hpp"

#include <exception>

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

LayerPool::LayerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {
  threads_.reserve(max_threads_);
}

LayerPool::~LayerPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  wake_.notify_all();
  threads.clear();  // joins
}

LayerPool& LayerPool::shared() {
  static LayerPool pool(kLayerThreads);
  return pool;
}

std::optional<std::string> LayerPool::submit(std::shared_ptr<LayerTask> task) noexcept {
  std::lock_guard lock(mutex_);
  try {
    queue_.push_back(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  // Idle threads that were woken may not have taken their task yet: a
  // thread is wanted while more tasks wait than threads do.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
    } catch (const std::exception& e) {
      // With threads running the task waits its turn; with none it would
      // wait for ever.
      if (threads_.empty()) {
        queue_.pop_back();
        return e.what();
      }
    }
  }
  wake_.notify_one();
  return std::nullopt;
}

std::size_t LayerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void LayerPool::loop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<LayerTask> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool got = wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task->run_if_untaken();
  }
}

}  // namespace velmora::compose::internal
