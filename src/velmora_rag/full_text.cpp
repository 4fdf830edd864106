// The full-text documents of the units: queued, committed, and written
// where they differ.
#include "velmora_rag/internal/full_text.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "velmora_common/blake3.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::rag {

namespace {

RagError closed_error() { return RagError(RagErrc::closed, internal::kIndexClosed); }

std::expected<void, RagError> queue(UnifiedIndex& index, internal::QueuedChange change) {
  return internal::state_of(index).with_full_text_queue(
      [&](internal::FullTextQueue& q) -> std::expected<void, RagError> {
        if (q.closed) return std::unexpected(closed_error());
        q.queued.push_back(std::move(change));
        return {};
      });
}

}  // namespace

std::expected<void, RagError> lexical_delete_unit(UnifiedIndex& index, std::uint64_t id) {
  return queue(index, {id, std::nullopt});
}

std::expected<void, RagError> lexical_upsert_unit(UnifiedIndex& index, std::uint64_t id, const UnitDraft& draft) {
  // Replacing the document by its id term removes the old one with it.
  return queue(index, {id, draft});
}

std::expected<void, RagError> commit_lexical(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  return s.with_full_text_queue([&](internal::FullTextQueue& q) -> std::expected<void, RagError> {
    if (q.closed) return std::unexpected(closed_error());
    if (auto refused = s.read_only_error(); refused && !q.queued.empty()) {
      q.queued.clear();
      return std::unexpected(std::move(*refused));
    }
    for (std::size_t from = 0; from < q.queued.size();) {
      // Parts of a batch's size, so another daemon's writer waits one part.
      const std::size_t n = std::min(internal::kUnitsPerTransaction, q.queued.size() - from);
      std::vector<internal::LexicalIndex::Change> changes;
      changes.reserve(n);
      for (std::size_t i = from; i < from + n; ++i)
        changes.push_back({q.queued[i].id, q.queued[i].draft ? &*q.queued[i].draft : nullptr});
      if (auto done = s.lexical().write(changes, {}); !done) {
        q.queued.erase(q.queued.begin(), q.queued.begin() + static_cast<std::ptrdiff_t>(from));
        return done;
      }
      from += n;
      if (from < q.queued.size()) std::this_thread::sleep_for(sqlite::kTurnGap);
    }
    q.queued.clear();
    return {};
  });
}

namespace internal {

std::expected<std::size_t, RagError> write_changed_documents(IndexState& s, std::span<const std::uint64_t> gone,
                                                             std::span<const LexicalDoc> docs, const WriterWait& wait) {
  return s.with_full_text_queue([&](FullTextQueue& q) -> std::expected<std::size_t, RagError> {
    if (q.closed) return std::unexpected(closed_error());

    // Compared on a reader, so a rewrite of unchanged units takes no writer
    // lock and another daemon's writes go on meanwhile.
    std::vector<std::size_t> changed;
    for (std::size_t from = 0; from < docs.size(); from += kUnitsPerTransaction) {
      const auto part = docs.subspan(from, std::min(kUnitsPerTransaction, docs.size() - from));
      std::vector<std::uint64_t> ids;
      ids.reserve(part.size());
      for (const auto& d : part) ids.push_back(d.id);
      auto stored = s.lexical().stored(ids);
      if (!stored) return std::unexpected(std::move(stored.error()));
      for (std::size_t i = 0; i < part.size(); ++i) {
        const auto& have = (*stored)[i];
        const UnitDraft& d = *part[i].draft;
        if (have && have->text == common::blake3(d.text) && have->fields == lexical_fields(d.corpus, d.project, d.kind))
          continue;
        changed.push_back(from + i);
      }
    }

    std::vector<LexicalIndex::Change> changes;
    std::size_t next_gone = 0, next_changed = 0;
    while (next_gone < gone.size() || next_changed < changed.size()) {
      changes.clear();
      while (changes.size() < kUnitsPerTransaction) {
        if (next_gone < gone.size()) {
          changes.push_back({gone[next_gone++], nullptr});
        } else if (next_changed < changed.size()) {
          const LexicalDoc& d = docs[changed[next_changed++]];
          changes.push_back({d.id, d.draft});
        } else {
          break;
        }
      }
      RAG_TRY(s.lexical().write(changes, wait));
      // A writer of another daemon woken by the release takes its turn
      // here, instead of finding the lock taken again at once.
      if (next_gone < gone.size() || next_changed < changed.size()) std::this_thread::sleep_for(sqlite::kTurnGap);
    }
    return changed.size();
  });
}

}  // namespace internal

}  // namespace velmora::rag
