#pragma once
// The composer: one query fanned out to a semantic, a code and a Lean layer
// at once, gathered into one EvidencePack with each layer's status and
// wall time. A layer that is missing or fails never fails the composition.
//
// A Composer is built per compose call and keeps nothing between calls. It
// takes no locks; `compose` may run on several composers at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_compose/code_layer.hpp"
#include "velmora_compose/layer.hpp"
#include "velmora_compose/lean_layer.hpp"
#include "velmora_compose/pack.hpp"

namespace velmora::compose {

inline constexpr std::string_view kComposerLogTarget = "velmora_compose::composer";

// True only when VELMORA_DETERMINISTIC is set to exactly "1"; read afresh on
// every call.
[[nodiscard]] bool deterministic_mode_enabled();

// Whole milliseconds from `start` to `end`, truncated; a negative span is 0
// and one beyond the u64 range the largest u64.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                                       std::chrono::steady_clock::time_point end);

// One layer's result as its report: hits with status ok; Unavailable as
// "unavailable" with the bare reason (logged at INFO "layer unavailable");
// any other error as "errored" with the error's display text (logged at WARN
// "layer query failed").
template <class Hit>
[[nodiscard]] LayerReport<Hit> report_of(std::string_view layer_name, LayerResult<Hit> result) {
  if (result) return LayerReport<Hit>{std::move(*result), LayerStatus{}};
  const ComposeError& e = result.error();
  if (e.kind() == ComposeError::Kind::Unavailable) {
    VLOG_INFO(kComposerLogTarget, "layer unavailable", log::disp("layer", layer_name), log::disp("reason", e.text()));
    return LayerReport<Hit>{{}, LayerStatus{LayerStatus::Kind::Unavailable, e.text()}};
  }
  std::string text = e.message();
  VLOG_WARN(kComposerLogTarget, "layer query failed", log::disp("layer", layer_name), log::disp("error", text));
  return LayerReport<Hit>{{}, LayerStatus{LayerStatus::Kind::Errored, std::move(text)}};
}

// Awaits a started layer operation and times it; absent when `stop` came
// first.
template <class Hit>
[[nodiscard]] std::optional<std::pair<LayerReport<Hit>, std::uint64_t>> timed_layer(std::string_view layer_name,
                                                                                     LayerOp<Hit>& op,
                                                                                     const SteadyNow& now,
                                                                                     std::stop_token stop) {
  auto done = op.await(now, std::move(stop));
  if (!done) return std::nullopt;
  const std::uint64_t ms = elapsed_ms(op.started_at(), done->second);
  return std::pair{report_of<Hit>(layer_name, std::move(done->first)), ms};
}

template <Layer Semantic, Layer Code = CodeLayer, Layer Lean = LeanLayer>
  requires std::same_as<typename Semantic::Hit, SemanticHit> && std::same_as<typename Code::Hit, CodeHit> &&
           std::same_as<typename Lean::Hit, LeanHit>
struct Composer {
  Semantic semantic;
  Code code;
  Lean lean;
  std::size_t default_top_k = 5;
  SteadyNow now = system_steady_now();

  // Never fails: every layer failure ends as that layer's status. top_k is
  // passed to the layers as given (0 stays 0), default_top_k when absent.
  [[nodiscard]] EvidencePack compose(std::string_view query, std::optional<std::size_t> top_k_per_layer) const {
    return *compose(query, top_k_per_layer, std::stop_token{});
  }

  // As above, but gives up waiting once `stop` is requested (absent then);
  // layer work not yet taken by a pool thread never runs, and work under
  // way is given `stop` and its result dropped.
  [[nodiscard]] std::optional<EvidencePack> compose(std::string_view query,
                                                    std::optional<std::size_t> top_k_per_layer,
                                                    std::stop_token stop) const {
    const std::size_t top_k = top_k_per_layer.value_or(default_top_k);
    const auto start = now();
    auto sem_op = semantic.query(query, top_k);
    auto code_op = code.query(query, top_k);
    auto lean_op = lean.query(query, top_k);
    // Blocking work is handed over first so it runs while inline work runs
    // here.
    code_op.start(now, stop);
    lean_op.start(now, stop);
    sem_op.start(now, stop);
    auto sem = timed_layer<SemanticHit>("semantic", sem_op, now, stop);
    auto cod = sem ? timed_layer<CodeHit>("code", code_op, now, stop) : std::nullopt;
    auto lea = cod ? timed_layer<LeanHit>("lean", lean_op, now, stop) : std::nullopt;
    if (!lea) return std::nullopt;
    EvidencePack pack;
    pack.query = std::string(query);
    pack.semantic = std::move(sem->first);
    pack.code = std::move(cod->first);
    pack.lean = std::move(lea->first);
    pack.meta.elapsed_ms_per_layer = ElapsedPerLayer{sem->second, cod->second, lea->second};
    if (!deterministic_mode_enabled()) pack.meta.total_elapsed_ms = elapsed_ms(start, now());
    return pack;
  }
};

}  // namespace velmora::compose
