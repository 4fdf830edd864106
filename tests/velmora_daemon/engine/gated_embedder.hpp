#pragma once
// An embedder that holds its calls until the test lets them go, as a worker
// of real speed would: the test learns when a call has come in, and a call
// whose stop token has fired, or fires while it is held, fails as an
// abandoned worker request does. Told to fail, every call answers as a
// worker past its deadline once let go.
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <system_error>

#include "velmora_daemon/mcp/test_support.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::daemon::engine::testing {

class GatedEmbedder final : public ml::Embedder {
 public:
  // `held`: calls wait for release(); otherwise they answer at once.
  explicit GatedEmbedder(bool held = true) {
    if (!held) release_.open();
  }

  // Lets the held calls, and every later one, answer.
  void release() { release_.open(); }
  // Blocks until a call has come in.
  void wait_entered() { entered_.wait(); }
  [[nodiscard]] int stopped() const { return stopped_; }
  [[nodiscard]] int calls() const { return calls_; }
  void fail() { failing_ = true; }
  [[nodiscard]] static std::string failure_message() {
    return ml::MlError::timeout(std::chrono::seconds(60)).message();
  }

  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    ++calls_;
    entered_.open();
    release_.wait(stop);
    // A worker drops a request whose caller has gone, held or not, even
    // when its answer was about to come.
    if (stop.stop_requested()) {
      ++stopped_;
      return std::unexpected(
          ml::MlError::io(common::IoError::from(std::make_error_code(std::errc::operation_canceled))));
    }
    if (failing_) return std::unexpected(ml::MlError::timeout(std::chrono::seconds(60)));
    return ml::FakeEmbedder().embed(texts);
  }
  [[nodiscard]] std::size_t dim() const override { return ml::kEmbeddingDim; }
  [[nodiscard]] std::string model_id() const override { return "gated"; }

 private:
  mcp::testing::Gate release_;
  mcp::testing::Gate entered_;
  std::atomic<int> stopped_{0};
  std::atomic<int> calls_{0};
  std::atomic<bool> failing_{false};
};

}  // namespace velmora::daemon::engine::testing
