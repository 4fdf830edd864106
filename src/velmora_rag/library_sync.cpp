#include "velmora_rag/library_sync.hpp"

#include <functional>
#include <set>
#include <unordered_set>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/library_diff.hpp"
#include "velmora_rag/library_drafts.hpp"
#include "velmora_rag/persist.hpp"

namespace velmora::rag {

std::expected<LibrarySyncResult, RagError> sync_library_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                              const std::filesystem::path& library_root,
                                                              const LibrarySyncOptions& options) {
  const std::string_view target = options.log_target;
  auto library = cite::open_library(library_root);
  if (!library) {
    VLOG_INFO(target, "no citation library to sync", log::disp("error", library.error().message()),
              log::path("root", library_root));
    return LibrarySyncResult{};
  }
  auto keys = cite::list_entry_keys(*library);
  if (!keys) keys.emplace();

  pdf::PdfWorkerClient* pdf = options.extract_pdf_text ? options.pdf : nullptr;
  std::vector<UnitDraft> drafts;
  // Entries that could not be built this time: their units stay as they are.
  std::set<std::string, std::less<>> kept;
  for (const auto& key : *keys) {
    auto entry = cite::read_entry(*library, key);
    if (!entry) {
      VLOG_WARN(target, "library unit build failed; skipping", log::disp("key", key),
                log::disp("error", entry.error().message()));
      kept.insert(key);
      continue;
    }
    // The listed key, i.e. the file name: unique within the library, so two
    // files can never yield the same unit id in one batch.
    auto built = library_entry_drafts(key, *entry, pdf);
    if (!built) {
      VLOG_WARN(target, "library unit build failed; skipping", log::disp("key", key),
                log::disp("error", built.error()));
      kept.insert(key);
      continue;
    }
    for (auto& d : *built) drafts.push_back(std::move(d));
  }
  const LibrarySyncResult result{.entries = keys->size(), .units = drafts.size()};
  if (drafts.empty()) return result;

  auto rows = registry_rows_of_corpus(index, Corpus::Library);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::erase_if(*rows, [&](const RegistryKeyRow& r) { return kept.contains(r.native_id); });
  auto held = units_held(index, *rows);
  if (!held) return std::unexpected(std::move(held.error()));
  auto diff = diff_library_units(drafts, *rows, [&](std::uint64_t id) { return held->contains(id); });
  // Vectors and library documents without a row: left by a write cut short
  // or by the vector file of an earlier save, and found by queries as
  // units that are not there.
  auto rowless = units_without_rows(index, Corpus::Library);
  if (!rowless) return std::unexpected(std::move(rowless.error()));

  UnitBatch batch;
  batch.keep_waiting_for_writer = true;  // the REST start-up's: nobody waits for it
  batch.take_out = diff.stale;
  // Every changed id, not only the replaced ones: after a lost registry a
  // unit without a row may still have its vector, and `add` refuses an id
  // that is present.
  for (const auto& u : diff.changed) batch.take_out.push_back(u.id);
  {
    std::unordered_set<std::uint64_t> out(batch.take_out.begin(), batch.take_out.end());
    for (std::uint64_t id : *rowless)
      if (out.insert(id).second) batch.take_out.push_back(id);
  }
  batch.units = std::move(diff.changed);
  batch.delete_rows = std::move(diff.stale);
  auto written = write_unit_batch(index, embedder, batch, options.stop);

  // Also after a failure: what the batch wrote (the parts before it, whole)
  // then matches the vector file the next start loads. But not when the
  // vectors taken back would leave fewer on disk than the start found there:
  // unified.content tells the next sync which of the old ones are stale.
  if (!written && vector_count(index) < vector_count_at_open(index)) {
    VLOG_WARN(target, "not saving unified.tvim after a failed library sync; it keeps the vectors it has",
              log::num("vectors", static_cast<std::uint64_t>(vector_count(index))),
              log::num("on_disk", static_cast<std::uint64_t>(vector_count_at_open(index))));
  } else if (auto persisted = persist_unified_index(index); !persisted) {
    VLOG_WARN(target, "persist unified index after library sync failed",
              log::disp("error", persisted.error().message()));
  }
  if (!written) return std::unexpected(std::move(written.error()));
  return result;
}

}  // namespace velmora::rag
