#include "velmora_rag/unit.hpp"

#include <array>

#include "velmora_common/blake3.hpp"
#include "velmora_rag/internal/text.hpp"

namespace velmora::rag {

std::string_view corpus_name(Corpus corpus) {
  switch (corpus) {
    case Corpus::Library: return "library";
    case Corpus::Lean: return "lean";
    case Corpus::Code: return "code";
    case Corpus::Workspace: return "workspace";
  }
  return "workspace";
}

std::expected<Corpus, std::string> parse_corpus(std::string_view name) {
  for (Corpus c : kCorpora)
    if (corpus_name(c) == name) return c;
  return std::unexpected("unknown corpus " + std::string(name));
}

UnitDraft new_unit_draft(Corpus corpus, std::optional<std::string> project, std::string kind, std::string native_id,
                         std::uint32_t ord, std::string text) {
  UnitDraft d;
  d.content_sha = common::blake3_hex(text);
  d.kind = std::move(kind);
  d.native_id = std::move(native_id);
  d.text = std::move(text);
  d.project = std::move(project);
  d.ord = ord;
  d.corpus = corpus;
  return d;
}

std::uint64_t unit_id(const UnitDraft& draft) {
  common::Blake3Hasher h;
  h.update(corpus_name(draft.corpus));
  h.update("|");
  h.update(draft.kind);
  h.update("|");
  h.update(draft.native_id);
  h.update("|");
  const std::array<std::uint8_t, 4> ord_le = {
      static_cast<std::uint8_t>(draft.ord), static_cast<std::uint8_t>(draft.ord >> 8),
      static_cast<std::uint8_t>(draft.ord >> 16), static_cast<std::uint8_t>(draft.ord >> 24)};
  h.update(std::span<const std::uint8_t>(ord_le));
  h.update("|");
  const std::array<std::uint8_t, 4> zeros{};
  h.update(std::span<const std::uint8_t>(zeros));
  const auto digest = h.finalize();
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

std::string unit_excerpt(std::string_view text) {
  return std::string(text.substr(0, internal::scalar_prefix_bytes(text, kExcerptScalars)));
}

}  // namespace velmora::rag
