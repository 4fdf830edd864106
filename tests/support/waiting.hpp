#pragma once
// Waiting on a state another thread brings about, never on time alone.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmora::test_support {

// Polls until `done` holds; false after a generous bound that guards a hung
// server. Asserts nothing on time.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A one-shot gate: wait() blocks until open().
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return open_; });
  }
  // False when the gate stayed shut for a generous bound (a hung server):
  // the test fails on it instead of waiting for good.
  [[nodiscard]] bool opened_within(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, bound, [&] { return open_; });
  }
  // False when `stop` was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return wake_.wait(lock, stop, [&] { return open_; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool open_ = false;
};

}  // namespace velmora::test_support
