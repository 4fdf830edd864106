#pragma once
// An embedder that holds its calls until the test lets them go, as a worker
// of real speed would: the test learns when a call has come in, and a call
// whose stop token has fired, or fires while it is held, fails as an
// abandoned worker request does.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "velmora_ml/embedder.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::daemon::engine::testing {

class GatedEmbedder final : public ml::Embedder {
 public:
  // `held`: calls wait for release(); otherwise they answer at once.
  explicit GatedEmbedder(bool held = true) : released_(!held) {}

  // Lets the held calls, and every later one, answer.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  // Blocks until a call has come in.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return calls_ > 0; });
  }
  [[nodiscard]] int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] int stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    wake_.notify_all();
    wake_.wait(lock, stop, [&] { return released_; });
    // A worker drops a request whose caller has gone, held or not, even
    // when its answer was about to come.
    if (stop.stop_requested()) {
      ++stopped_;
      return std::unexpected(
          ml::MlError::io(common::IoError::from(std::make_error_code(std::errc::operation_canceled))));
    }
    lock.unlock();
    return ml::FakeEmbedder().embed(texts);
  }
  [[nodiscard]] std::size_t dim() const override { return ml::kEmbeddingDim; }
  [[nodiscard]] std::string model_id() const override { return "gated"; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool released_;
  int calls_ = 0;
  int stopped_ = 0;
};

}  // namespace velmora::daemon::engine::testing
