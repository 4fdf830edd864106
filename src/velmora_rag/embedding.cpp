/*
 * Turns unit texts into checked embedding rows. embed_unit_texts copies the drafts' texts and
 * hands them to embed_unit_rows, which sends one range at a time through embed_call and joins the
 * replies with append_rows. The first failure returns at once and drops the rows gathered so far,
 * so a caller gets rows for the whole list or an error.
 */
#include "velmora_rag/embedding.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "velmora_ml/calls.hpp"
#include "velmora_rag/internal/embed_call.hpp"
#include "velmora_rag/internal/ml_error.hpp"

namespace velmora::rag {

namespace {

// NaN and infinities get fixed words before to_chars, so a NaN reads the same whatever its sign.
std::string show_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

namespace internal {

// `first` is the position of texts[0] in the caller's whole list and serves only the messages:
// with first = 256, a bad row 3 is reported as text 259.
std::expected<ml::EmbeddingRows, RagError> embed_call(ml::Embedder& embedder, std::vector<std::string> texts,
                                                      std::size_t first, std::size_t dim, std::stop_token stop) {
  auto vectors = embedder.embed_documents_rows(texts, std::move(stop));
  if (!vectors) return std::unexpected(internal::from_ml(vectors.error()));
  if (vectors->size() != texts.size())
    return std::unexpected(RagError(RagErrc::embedder, "embedder returned " + std::to_string(vectors->size()) +
                                                           " vectors for " + std::to_string(texts.size()) + " texts"));
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const auto v = vectors->row(i);
    if (v.size() != dim)
      return std::unexpected(RagError(RagErrc::embedder, "embedder returned " + std::to_string(v.size()) +
                                                             " values for text " + std::to_string(first + i) +
                                                             "; the index holds " + std::to_string(dim)));
    // The isfinite test is needed beside the bound, since a NaN compares false with >= and would
    // pass it.
    for (std::size_t j = 0; j < v.size(); ++j)
      if (!std::isfinite(v[j]) || std::fabs(v[j]) >= 1e16f)
        return std::unexpected(RagError(RagErrc::embedder, "embedder returned an unusable value " + show_float(v[j]) +
                                                               " for text " + std::to_string(first + i) + " at " +
                                                               std::to_string(j)));
  }
  return std::move(*vectors);
}

void append_rows(ml::EmbeddingRows& to, ml::EmbeddingRows&& more) {
  if (to.size() == 0) {
    to = std::move(more);
    return;
  }
  // Taken before the insert, because the new offsets count from the old end. With 8 values held,
  // incoming offsets 0, 4, 8 add 12 and 16; the leading 0 is skipped, as the last offset held
  // already marks that place.
  const std::size_t base = to.values.size();
  to.values.insert(to.values.end(), more.values.begin(), more.values.end());
  for (std::size_t i = 1; i < more.offsets.size(); ++i) to.offsets.push_back(base + more.offsets[i]);
}

}  // namespace internal

std::expected<ml::EmbeddingRows, RagError> embed_unit_rows(ml::Embedder& embedder,
                                                           const std::vector<std::string>& texts, std::size_t dim,
                                                           std::stop_token stop) {
  ml::EmbeddingRows all;
  for (const auto& r : ml::text_call_ranges(texts)) {
    auto part = internal::embed_call(embedder,
                                     std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                                              texts.begin() + static_cast<std::ptrdiff_t>(r.end)),
                                     r.begin, dim, stop);
    // Ranges go in list order, so row i of the result belongs to texts[i].
    if (!part) return std::unexpected(std::move(part.error()));
    internal::append_rows(all, std::move(*part));
  }
  return all;
}

std::expected<std::vector<ml::Embedding>, RagError> embed_unit_texts(ml::Embedder& embedder,
                                                                     std::span<const UnitDraft> drafts, std::size_t dim,
                                                                     std::stop_token stop) {
  std::vector<std::string> texts;
  texts.reserve(drafts.size());
  for (const auto& d : drafts) texts.push_back(d.text);
  auto rows = embed_unit_rows(embedder, texts, dim, std::move(stop));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->split();
}

}  // namespace velmora::rag
