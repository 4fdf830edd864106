/*
 * Turns one library entry into unit drafts. The lines of its PDF are joined, split into words and
 * regrouped into overlapping windows, whose positions become the ords. Where that gives no window,
 * a single draft of the entry's own text takes ord 0, so a successful result is never empty.
 */
#include "velmora_rag/library_drafts.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "velmora_cite/entry_text.hpp"
#include "velmora_rag/internal/text.hpp"

namespace velmora::rag {

namespace {

constexpr auto kPdfTimeout = std::chrono::seconds(5);

}  // namespace

std::string library_entry_text(const cite::Entry& entry) {
  return std::string(internal::trim_unicode_white_space(cite::entry_text(entry, "")));
}

std::expected<std::vector<UnitDraft>, std::string> library_entry_drafts(const std::string& key,
                                                                        const cite::Entry& entry,
                                                                        pdf::PdfWorkerClient* pdf) {
  std::vector<UnitDraft> drafts;
  if (pdf != nullptr && entry.pdf.present && entry.pdf.path) {
    auto lines = pdf->extract_lines(*entry.pdf.path, kPdfTimeout);
    // Falling back to the entry draft here would make the rows of the PDF's later chunks stale in
    // the diff.
    if (!lines) return std::unexpected(lines.error().message());
    std::vector<std::string> texts;
    texts.reserve(lines->size());
    for (auto& l : *lines) texts.push_back(std::move(l.text));
    auto windows = chunk_words(texts);
    for (std::size_t i = 0; i < windows.size(); ++i)
      drafts.push_back(new_unit_draft(Corpus::Library, std::nullopt, "pdf_chunk", key, static_cast<std::uint32_t>(i),
                                      std::move(windows[i])));
  }
  if (drafts.empty())
    drafts.push_back(new_unit_draft(Corpus::Library, std::nullopt, "entry", key, 0, library_entry_text(entry)));
  return drafts;
}

std::vector<std::string> chunk_words(std::span<const std::string> lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += lines[i];
  }
  const auto words = internal::split_unicode_white_space(joined);
  std::vector<std::string> windows;
  // Neighbouring windows share 480 - 416 = 64 words: 900 words give the ranges 0 to 480, 416 to
  // 896 and 832 to 900, ends excluded.
  for (std::size_t start = 0; start < words.size(); start += kChunkStride) {
    const std::size_t end = std::min(start + kChunkWords, words.size());
    std::string w;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) w += ' ';
      w += words[i];
    }
    windows.push_back(std::move(w));
    // Without this stop, 450 words would give a second window, 416 to 450, that lies wholly inside
    // the first.
    if (end == words.size()) break;
  }
  return windows;
}

}  // namespace velmora::rag
