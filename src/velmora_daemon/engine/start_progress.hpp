#pragma once
// What a long start says while it runs: the client's `initialize` waits for
// the whole start (the index opened, every workspace re-indexed, the ML
// worker warmed), which over a large root takes minutes. From its making
// until it goes, a StartProgress logs one INFO line every kEvery (the first
// kEvery after it was made, so a start shorter than that says nothing more
// than before): during a workspace's re-index "re-indexing workspace" with
// `workspace`, `nodes` (of the indexed kinds), `pending` (those whose unit
// the index lacks), `read`, `embedded`, `written` and `secs` (whole seconds
// since the start began); in any other step "still starting" with `step`
// and `secs`. Thread-safe: the start's thread sets the step, a thread of
// its own logs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "hypergraph_core/ids.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_rag/workspace_reindex.hpp"

namespace velmora::daemon::engine {

class StartProgress {
 public:
  static constexpr std::chrono::seconds kEvery{5};

  explicit StartProgress(std::chrono::steady_clock::duration every = kEvery);
  ~StartProgress();
  StartProgress(const StartProgress&) = delete;
  StartProgress& operator=(const StartProgress&) = delete;

  // The step under way, as the line names it ("opening the index").
  void step(std::string what);
  // A workspace's re-index begins: its counts start at zero. The re-index
  // adds to reindex(); texts embedded through embedder_for() count as
  // embedded.
  void reindexing(hypergraph_core::WorkspaceId workspace);
  [[nodiscard]] rag::ReindexProgress& reindex() { return reindex_; }
  // `embedder` with every text it embeds counted for the line.
  [[nodiscard]] std::shared_ptr<ml::Embedder> embedder_for(std::shared_ptr<ml::Embedder> embedder);

 private:
  void report();

  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::string step_;
  std::optional<hypergraph_core::WorkspaceId> workspace_;
  rag::ReindexProgress reindex_;
  std::atomic<std::size_t> embedded_{0};
  std::jthread reporter_;
};

}  // namespace velmora::daemon::engine
