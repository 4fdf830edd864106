#pragma once
// Requests to a model are bounded in size. Whatever grows with stored
// evidence (a workspace re-index, a library sync, a long list of spans to
// score) goes to the model in several calls, one after the other, each with
// its own deadline: one call per workspace would make the largest workspace
// a worker can index 60 s times the worker's speed.
//
// The bounds: 256 texts per `embed_text` call. A MiniLM-class model on a few
// cores embeds 100-400 texts/s, so a call takes about a second and stays
// inside its 60 s deadline for a worker even thirty times slower; against an
// instant worker the cost of a call (one request line, one reply, their
// framing) stays under 2% of a re-index. 32 pairs per `score_nli` call: a
// large cross-encoder scores a few pairs per second on a CPU, and its
// deadline is 240 s. Each call also carries at most 4 MiB of text, unless
// one text alone is longer (it then goes by itself).
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "velmora_ml/embedder.hpp"

namespace velmora::ml {

inline constexpr std::size_t kMaxTextsPerCall = 256;
inline constexpr std::size_t kMaxPairsPerCall = 32;
inline constexpr std::size_t kMaxBytesPerCall = std::size_t{4} << 20;

// Items [begin, end) of one call.
struct CallRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  [[nodiscard]] std::size_t size() const { return end - begin; }
  friend bool operator==(const CallRange&, const CallRange&) = default;
};

// Consecutive ranges covering items of these sizes in order, each of at most
// `max_items` items whose bytes add up to at most `max_bytes` (an item
// larger than that gets a range of its own). No items, no ranges.
[[nodiscard]] std::vector<CallRange> call_ranges(std::span<const std::size_t> item_bytes,
                                                 std::size_t max_items = kMaxTextsPerCall,
                                                 std::size_t max_bytes = kMaxBytesPerCall);
// call_ranges over the texts' sizes.
[[nodiscard]] std::vector<CallRange> text_call_ranges(std::span<const std::string> texts,
                                                      std::size_t max_items = kMaxTextsPerCall,
                                                      std::size_t max_bytes = kMaxBytesPerCall);
// call_ranges over the pairs, counting premise and hypothesis bytes.
[[nodiscard]] std::vector<CallRange> pair_call_ranges(std::span<const NliPair> pairs,
                                                      std::size_t max_items = kMaxPairsPerCall,
                                                      std::size_t max_bytes = kMaxBytesPerCall);

// `score` over the pairs in calls of `pair_call_ranges`; element i is the
// score of pair i, absent when its call answered fewer scores than it had
// pairs (surplus scores of a call are ignored). No pairs: one call with none,
// as the scorer may rely on being asked. The first failing call fails the
// whole; `stop` reaches every call. Thread-safe as the scorer is.
[[nodiscard]] std::expected<std::vector<std::optional<NliScore>>, MlError> score_in_calls(
    NliScorer& scorer, const std::vector<NliPair>& pairs, std::stop_token stop = {});

}  // namespace velmora::ml
