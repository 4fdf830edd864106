#pragma once
// Client of the ML worker, a Python program run through `uv` that answers
// JSON lines on stdin/stdout: "embed_text", "score_nli" and "warm".
//
// The worker starts on the first request, not when the handle is made, and
// serves every later request; any failed exchange kills it and the next
// request starts a fresh one. Requests through one handle are served one at
// a time; the handle is shared and thread-safe. It never logs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/child_process.hpp"
#include "velmora_ml/embedder.hpp"

namespace velmora::ml {

inline constexpr std::string_view kMlEmbedModelId = "all-MiniLM-L6-v2";
inline constexpr std::string_view kMlNliModelId = "cross-encoder/nli-deberta-v3-large";

// Limits on one exchange, counted from after the worker has started.
struct MlTimeouts {
  std::chrono::nanoseconds embed = std::chrono::seconds(60);
  std::chrono::nanoseconds score = std::chrono::seconds(240);
  std::chrono::nanoseconds warm = std::chrono::seconds(60);
};

// The warm-up reply; `warmed_ms` is whatever JSON value the worker sent.
struct WarmResponse {
  nlohmann::json warmed_ms;
  // `WarmResponse { warmed_ms: 12 }`, for the start-up log.
  [[nodiscard]] std::string debug() const;
};

// `uv run --frozen --directory <dir> python -m velmora_ml_worker`.
[[nodiscard]] common::Command ml_worker_command(const std::filesystem::path& worker_dir);
// The worker project kept beside the daemon's own (a build setting).
[[nodiscard]] std::filesystem::path default_ml_worker_dir();
// VELMORA_ML_WORKER_CRATE as given when it is set and valid UTF-8, else the
// default directory. The engine reads it once, when it makes the handle.
[[nodiscard]] std::filesystem::path ml_worker_dir_from_env();

// An "embed_text" reply as it came: the vectors back to back and the
// `model` member, which names what the worker runs (the daemon reports
// kMlEmbedModelId whatever that is).
struct EmbedReply {
  EmbeddingRows vectors;
  std::string model;
};

namespace detail {
// MlHandle is both an Embedder and an NliScorer, and each reports its own
// model: these bases keep the two `model_id`s apart.
class MlEmbedderIdentity : public Embedder {
 public:
  [[nodiscard]] std::string model_id() const final { return std::string(kMlEmbedModelId); }
};
class MlScorerIdentity : public NliScorer {
 public:
  [[nodiscard]] std::string model_id() const final { return std::string(kMlNliModelId); }
};
}  // namespace detail

class MlHandle final : public detail::MlEmbedderIdentity, public detail::MlScorerIdentity {
 public:
  // Runs `ml_worker_command(worker_dir)`. Starts nothing; cannot fail.
  explicit MlHandle(std::filesystem::path worker_dir, MlTimeouts timeouts = {});
  // Runs `command` instead (tests and benchmarks); spawn failures still name
  // `worker_dir`.
  MlHandle(std::filesystem::path worker_dir, common::Command command, MlTimeouts timeouts = {});

  [[nodiscard]] const std::filesystem::path& worker_dir() const { return worker_dir_; }
  [[nodiscard]] const common::Command& command() const { return channel_.command(); }

  // One exchange: the reply's `result` (null included), or Spawn, Io,
  // Timeout (`timeout`), Remote or Protocol; every one of them but Spawn
  // costs the running worker. Abandoning it through `stop` kills the worker
  // and gives Io.
  [[nodiscard]] std::expected<nlohmann::json, MlError> request(std::string_view method, const nlohmann::json& params,
                                                               std::chrono::nanoseconds timeout,
                                                               std::stop_token stop = {});

  // "embed_text": the worker's vectors as sent, neither counted against the
  // texts nor checked for length. An empty list is still sent. A result that
  // does not decode is Protocol "decode EmbedResponse: ..." and keeps the
  // worker.
  [[nodiscard]] EmbedResult embed_text(const std::vector<std::string>& texts, std::stop_token stop = {});
  // The same, with the vectors back to back as they were read.
  [[nodiscard]] EmbedRowsResult embed_text_rows(const std::vector<std::string>& texts, std::stop_token stop = {});
  // The same, with the reply's `model` beside them.
  [[nodiscard]] std::expected<EmbedReply, MlError> embed_text_reply(const std::vector<std::string>& texts,
                                                                    std::stop_token stop = {});
  // "score_nli": the worker's scores as sent; "decode NliResponse: ...".
  [[nodiscard]] NliResult score_nli(const std::vector<NliPair>& pairs, std::stop_token stop = {});
  // "warm": "decode WarmResponse: ...".
  [[nodiscard]] std::expected<WarmResponse, MlError> warm(std::stop_token stop = {});

  // Embedder: all three embed operations are embed_text.
  [[nodiscard]] EmbedResult embed(const std::vector<std::string>& texts, std::stop_token stop = {}) override {
    return embed_text(texts, std::move(stop));
  }
  [[nodiscard]] EmbedRowsResult embed_documents_rows(const std::vector<std::string>& texts,
                                                     std::stop_token stop = {}) override {
    return embed_text_rows(texts, std::move(stop));
  }
  [[nodiscard]] std::size_t dim() const override { return kEmbeddingDim; }

  // NliScorer.
  [[nodiscard]] NliResult score(const std::vector<NliPair>& pairs, std::stop_token stop = {}) override {
    return score_nli(pairs, std::move(stop));
  }

 private:
  // request, with the member names repeated inside the result.
  [[nodiscard]] std::expected<common::JsonResult, MlError> request_result(std::string_view method,
                                                                          const nlohmann::json& params,
                                                                          std::chrono::nanoseconds timeout,
                                                                          std::stop_token stop);
  // The MlError of a failed exchange; `refused` is the reply check's own.
  [[nodiscard]] MlError channel_failure(const common::ChannelError& e, std::optional<MlError> refused,
                                        std::chrono::nanoseconds timeout) const;

  std::filesystem::path worker_dir_;
  MlTimeouts timeouts_;
  common::JsonLinesChannel channel_;
};

}  // namespace velmora::ml
