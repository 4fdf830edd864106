#include "velmora_rag/persist.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/toml_string.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/vector_rows.hpp"

namespace velmora::rag {

namespace {

std::uint32_t fit_u32(std::size_t v) { return v <= UINT32_MAX ? static_cast<std::uint32_t>(v) : 0; }

}  // namespace

std::string render_manifest(const RagManifest& m) {
  std::string out;
  out += "model = " + common::toml_basic_string(m.model) + "\n";
  out += "dim = " + std::to_string(m.dim) + "\n";
  out += "bit_width = " + std::to_string(m.bit_width) + "\n";
  out += "built_at = " + common::toml_basic_string(m.built_at) + "\n";
  out += "\n[corpora]\n";
  for (Corpus c : {Corpus::Code, Corpus::Lean, Corpus::Library, Corpus::Workspace})
    out += std::string(corpus_name(c)) + " = " + std::to_string(m.corpora[static_cast<std::size_t>(c)]) + "\n";
  return out;
}

std::expected<void, RagError> persist_unified_index(UnifiedIndex& index, const common::Clock& clock) {
  auto& s = internal::state_of(index);
  if (auto refused = s.read_only_error()) return std::unexpected(std::move(*refused));
  // What a damaged file let through (rows that did not read, vectors taken
  // back for them) must not replace the vectors on disk.
  if (auto damaged = internal::damaged_index_file(s.root()))
    return std::unexpected(RagError(
        RagErrc::damaged, "not saving unified.tvim: " + *damaged + ": " + internal::damaged_index_step(*damaged)));
  // What other daemons wrote meanwhile goes into the saved vectors, so the
  // next start has fewer rows to read. A failure leaves them to its read.
  (void)internal::follow_vector_rows(s);
  const std::int64_t held = s.rows_held();
  RAG_TRY(s.read_dense([&](const internal::DenseStores& d) -> std::expected<void, RagError> {
    // Vectors unchanged since they were loaded from the file that is still
    // there, but for the registry's vector rows read since: saving would
    // write the same bytes again (195 MiB at a million units), and the next
    // start reads those rows as this one did. Once they are many (an
    // eighth of the vectors), it saves, so starts do not read ever more.
    const bool unchanged = d.backend->changes() == 0 && d.backend->rows_applied() * 8 < d.backend->len() &&
                           d.loaded_file && internal::file_identity(s.root() / internal::kVectorFile) == d.loaded_file;
    if (unchanged) return {};
    return internal::save_vectors(*d.backend, d.vector_content, d.vectors_make, held, s.root());
  }));

  RagManifest m;
  for (Corpus c : kCorpora) {
    auto n = internal::count_corpus(s, c);
    if (!n) return std::unexpected(std::move(n.error()));
    m.corpora[static_cast<std::size_t>(c)] = *n;
  }
  auto model = internal::first_model(s);
  if (!model) return std::unexpected(std::move(model.error()));
  m.model = std::move(*model);
  m.dim = fit_u32(s.dim());
  m.bit_width = fit_u32(s.bit_width());
  m.built_at = common::format_rfc3339(clock.now(), common::UtcSuffix::PlusZero);

  // Replaced whole, so a crash never leaves half a manifest.
  const auto path = s.root() / "manifest.toml";
  if (auto written = common::write_file_atomic(path, render_manifest(m)); !written)
    return std::unexpected(RagError(std::string(std::strerror(written.error().err)) + ": " + path.string()));
  return {};
}

std::expected<void, RagError> persist_unified_index(UnifiedIndex& index) {
  return persist_unified_index(index, common::SystemClock{});
}

}  // namespace velmora::rag
