/*
 * Periodic progress lines for a long start. A thread started by the constructor sleeps until the
 * next multiple of the interval and logs either the workspace being re-indexed, with its counts,
 * or the current step. The start's own thread switches between the two through `step` and
 * `reindexing` under `mu_`, while the counts are atomics that grow without that lock. Embedded
 * texts are counted by a wrapper around the engine's embedder, which refers to a counter inside
 * the StartProgress and so must not be used after it is gone.
 */
#include "velmora_daemon/engine/start_progress.hpp"

#include <cstdint>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"

namespace velmora::daemon::engine {

namespace {

// The engine's embedder, counting the texts it embeds.
class CountedEmbedder final : public ml::Embedder {
 public:
  CountedEmbedder(std::shared_ptr<ml::Embedder> inner, std::atomic<std::size_t>& count)
      : inner_(std::move(inner)), count_(count) {}

  ml::EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    return counted(inner_->embed(texts, std::move(stop)), texts.size());
  }
  ml::EmbedResult embed_documents(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    return counted(inner_->embed_documents(texts, std::move(stop)), texts.size());
  }
  ml::EmbedRowsResult embed_documents_rows(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    return counted(inner_->embed_documents_rows(texts, std::move(stop)), texts.size());
  }
  ml::EmbedResult embed_query(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    return counted(inner_->embed_query(texts, std::move(stop)), texts.size());
  }
  std::size_t dim() const override { return inner_->dim(); }
  std::string model_id() const override { return inner_->model_id(); }

 private:
  template <class R>
  R counted(R result, std::size_t texts) {
    // A failed call adds nothing, so the count covers only texts whose embedding came back.
    if (result) count_ += texts;
    return result;
  }

  std::shared_ptr<ml::Embedder> inner_;
  std::atomic<std::size_t>& count_;
};

std::uint64_t n(const std::atomic<std::size_t>& a) { return static_cast<std::uint64_t>(a.load()); }

}  // namespace

StartProgress::StartProgress(std::chrono::steady_clock::duration every) {
  reporter_ = std::jthread([this, every](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    // Deadlines are stepped from `began_`, not from the last report, so time spent logging does
    // not add up: with 5 s they fall at 5, 10, 15. The constant false predicate leaves only the
    // deadline or a stop to end the wait.
    for (auto next = began_ + every;; next += every) {
      std::unique_lock lock(m);
      (void)wake.wait_until(lock, stop, next, [] { return false; });
      // A stop ends the wait early, so it is told apart from a reached deadline here and no last
      // line is logged.
      if (stop.stop_requested()) return;
      report();
    }
  });
}

StartProgress::~StartProgress() {
  reporter_.request_stop();
  if (reporter_.joinable()) reporter_.join();
}

void StartProgress::step(std::string what) {
  std::lock_guard lock(mu_);
  step_ = std::move(what);
  workspace_.reset();
}

void StartProgress::reindexing(hypergraph_core::WorkspaceId workspace) {
  std::lock_guard lock(mu_);
  // Reset under the lock that `report` takes, so no line pairs the new workspace with half-cleared
  // counts.
  for (auto* count : {&reindex_.nodes, &reindex_.pending, &reindex_.read, &reindex_.written, &embedded_}) *count = 0;
  step_.clear();
  workspace_ = workspace;
}

std::shared_ptr<ml::Embedder> StartProgress::embedder_for(std::shared_ptr<ml::Embedder> embedder) {
  return std::make_shared<CountedEmbedder>(std::move(embedder), embedded_);
}

void StartProgress::report() {
  const auto secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_).count());
  std::lock_guard lock(mu_);
  if (workspace_) {
    VLOG_INFO(kEngineLogTarget, "re-indexing workspace", log::disp("workspace", workspace_->to_string()),
              log::num("nodes", n(reindex_.nodes)), log::num("pending", n(reindex_.pending)),
              log::num("read", n(reindex_.read)), log::num("embedded", n(embedded_)),
              log::num("written", n(reindex_.written)), log::num("secs", secs));
  } else {
    VLOG_INFO(kEngineLogTarget, "still starting", log::dbg("step", step_), log::num("secs", secs));
  }
}

}  // namespace velmora::daemon::engine
