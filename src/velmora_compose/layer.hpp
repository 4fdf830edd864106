#pragma once
// The layer interface: `query(text, top_k)` returns a `LayerOp`, an operation
// that has not started yet. The composer starts the three operations of one
// call together and then awaits them. An operation runs in one of two ways:
//   inline    the work runs on the awaiting thread (the semantic layer);
//   blocking  the work is handed to the composer's pool of layer threads
//             (internal/layer_task.hpp) when the operation starts, so a slow
//             store never holds the composing thread, and the awaiter can
//             give up at once. The work is given the composition's stop
//             token: once the awaiter gives up, work still waiting for a
//             thread never runs, and work under way should end at its next
//             check; its result is dropped.
// An operation borrows whatever its work captures by reference until it
// completes; blocking work must capture copies.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_compose/compose_error.hpp"
#include "velmora_compose/internal/layer_task.hpp"

namespace velmora::compose {

template <class Hit>
using LayerResult = std::expected<std::vector<Hit>, ComposeError>;

// The monotonic clock the composer times layers with; tests substitute one.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
[[nodiscard]] inline SteadyNow system_steady_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

template <class Hit>
class LayerOp {
 public:
  using Result = LayerResult<Hit>;
  using Work = std::move_only_function<Result()>;
  using BlockingWork = std::move_only_function<Result(std::stop_token)>;
  // Turns the text of an exception that escaped blocking work into the
  // layer's error.
  using OnFailure = std::move_only_function<ComposeError(std::string)>;

  [[nodiscard]] static LayerOp ready(Result r) {
    LayerOp op;
    op.ready_ = std::move(r);
    return op;
  }
  [[nodiscard]] static LayerOp run_inline(Work work) {
    LayerOp op;
    op.work_ = std::move(work);
    return op;
  }
  [[nodiscard]] static LayerOp blocking(BlockingWork work, OnFailure on_failure) {
    LayerOp op;
    op.blocking_work_ = std::move(work);
    op.on_failure_ = std::move(on_failure);
    op.blocking_ = true;
    return op;
  }

  LayerOp(LayerOp&&) noexcept = default;
  LayerOp& operator=(LayerOp&&) = delete;
  // Blocking work that no thread has taken is given up with its operation.
  ~LayerOp() {
    if (task_) task_->give_up_if_untaken();
  }

  // Takes the start instant and, for blocking work, hands it to the pool.
  // Call once.
  void start(const SteadyNow& now, std::stop_token stop = {}) {
    start_ = now();
    if (!blocking_) return;
    shared_ = std::make_shared<Shared>();
    task_ = std::make_shared<internal::LayerTask>(
        [s = shared_, work = std::move(blocking_work_), now, stop]() mutable {
          std::optional<Result> r;
          std::string failure;
          try {
            r.emplace(work(stop));
          } catch (const std::exception& e) {
            failure = e.what();
          } catch (...) {
            failure = "unknown exception";
          }
          const auto end = now();
          std::lock_guard lock(s->mutex);
          if (r) {
            s->result.emplace(std::move(*r));
          } else {
            s->failure = std::move(failure);
            s->failed = true;
          }
          s->end = end;
          s->done = true;
          s->cv.notify_all();
        });
    internal::layer_pool().submit([task = task_] { task->run_if_untaken(); });
  }

  // The result and the instant it became known; absent when `stop` was
  // requested before blocking work finished. Built in place: GCC 12 warns,
  // wrongly, that moving a failed result through a pair reads the vector it
  // does not hold.
  using Awaited = std::optional<std::pair<Result, std::chrono::steady_clock::time_point>>;
  [[nodiscard]] Awaited await(const SteadyNow& now, std::stop_token stop = {}) {
    if (ready_) return Awaited(std::in_place, std::move(*ready_), now());
    if (!blocking_) {
      Result r = run_guarded();  // before the clock is read
      return Awaited(std::in_place, std::move(r), now());
    }
    std::unique_lock lock(shared_->mutex);
    if (!shared_->cv.wait(lock, stop, [&] { return shared_->done; })) {
      task_->give_up_if_untaken();  // still waiting for a thread: it never runs now
      return std::nullopt;
    }
    if (shared_->failed) {
      return Awaited(std::in_place, Result(std::unexpect, on_failure_(shared_->failure)), shared_->end);
    }
    return Awaited(std::in_place, std::move(*shared_->result), shared_->end);
  }

  [[nodiscard]] std::chrono::steady_clock::time_point started_at() const { return start_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    bool failed = false;
    std::optional<Result> result;
    std::string failure;
    std::chrono::steady_clock::time_point end{};
  };

  LayerOp() = default;

  Result run_guarded() {
    try {
      return work_();
    } catch (const std::exception& e) {
      return std::unexpected(ComposeError::other(e.what()));
    }
  }

  std::optional<Result> ready_;
  Work work_;
  BlockingWork blocking_work_;
  OnFailure on_failure_;
  bool blocking_ = false;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<internal::LayerTask> task_;
  std::chrono::steady_clock::time_point start_{};
};

// A layer: a `Hit` record type and `query(text, top_k)` giving a LayerOp.
template <class L>
concept Layer = requires(const L& layer, std::string_view q, std::size_t k) {
  typename L::Hit;
  { layer.query(q, k) } -> std::same_as<LayerOp<typename L::Hit>>;
};

}  // namespace velmora::compose
