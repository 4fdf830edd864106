#pragma once
// Ranking the library's entries by the similarity of their stored
// embeddings to a claim, re-embedding stale entries on the way: the whole
// of claim_to_citations. Runs without the library lock; see rank_citations.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_cite/records.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_ml/ml_error.hpp"

namespace velmora::cite {

// Builds the call's embedder; the tool uses the BGE loader, which gives the
// fake embedder when VELMORA_FAKE_EMBEDDER is exactly "1".
using EmbedderLoader = std::function<std::expected<std::shared_ptr<ml::Embedder>, ml::MlError>()>;

struct CitationRequest {
  std::string claim_text;
  // Holds summaries/<key>.md, the body that joins each entry's text.
  std::optional<std::filesystem::path> project;
  std::optional<std::uint64_t> k;
};

struct CitationMatch {
  std::string citekey;  // the key recorded inside the entry
  std::string title;
  float score = 0;
  friend bool operator==(const CitationMatch&, const CitationMatch&) = default;
};

struct CitationRanking {
  std::string model;  // the embedder's model id
  std::vector<CitationMatch> matches;  // best first, ties in key order
};

// 5 when absent, then clamped to 1..=20.
[[nodiscard]] std::size_t effective_k(std::optional<std::uint64_t> k) noexcept;

// The body of a summary file's text: after the front matter when the text
// starts with "---\n" (empty when no "\n---\n" closes it), else all of it.
[[nodiscard]] std::string_view summary_body(std::string_view text) noexcept;

// The entry is fresh when its record names the text's digest and the model
// and its version is not 0; the side file is not looked at.
[[nodiscard]] bool embedding_fresh(const Embeddings& record, std::string_view digest, std::string_view model) noexcept;

// The sum of the products, accumulated in 32-bit floats from the first
// component to the last, starting from -0.0. Equal lengths expected.
[[nodiscard]] float dot_f32(const std::vector<float>& a, const std::vector<float>& b) noexcept;

// Opens the library at `root` (without the lock), loads the embedder,
// embeds the claim, then for each entry in key order brings its side file
// and `embeddings` record up to date when stale (the record written onto
// the entry as read again just before the write, so a change made meanwhile
// by another writer, such as a PDF linked by cite_add, is kept) and scores
// its vector. At most effective_k(k) matches. An entry whose side file
// cannot be read or has another length is left out. Errors: the library's;
// AuditFailed for an entry that cannot be embedded; EmbedderLoadFailed with
// the loader's text, ClaimEmbedFailed with the embedder's, ClaimEmbedEmpty
// for a claim answered with no vector; Cancelled when `stop` fires. Files
// rewritten before a failure stay rewritten.
[[nodiscard]] std::expected<CitationRanking, CiteError> rank_citations(const std::filesystem::path& root,
                                                                       const CitationRequest& request,
                                                                       const EmbedderLoader& load,
                                                                       std::stop_token stop = {});

}  // namespace velmora::cite
