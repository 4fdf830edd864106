#pragma once
// An embedder that holds its calls until the test lets them go, as a worker
// of real speed would: the test learns when a call has come in, and a call
// whose stop token has fired, or fires while it is held, fails as an
// abandoned worker request does.
#include <atomic>
#include <stop_token>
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

  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    entered_.open();
    release_.wait(stop);
    // A worker drops a request whose caller has gone, held or not, even
    // when its answer was about to come.
    if (stop.stop_requested()) {
      ++stopped_;
      return std::unexpected(
          ml::MlError::io(common::IoError::from(std::make_error_code(std::errc::operation_canceled))));
    }
    return ml::FakeEmbedder().embed(texts);
  }
  [[nodiscard]] std::size_t dim() const override { return ml::kEmbeddingDim; }
  [[nodiscard]] std::string model_id() const override { return "gated"; }

 private:
  mcp::testing::Gate release_;
  mcp::testing::Gate entered_;
  std::atomic<int> stopped_{0};
};

}  // namespace velmora::daemon::engine::testing
