#include "velmora_rag/index_files.hpp"

#include <mutex>
#include <optional>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/wal_upkeep.hpp"

namespace velmora::rag {

namespace {

std::expected<void, RagError> checkpoint_registry(internal::IndexState& s) {
  std::lock_guard lock(s.registry_mu);
  if (!s.registry) return std::unexpected(RagError(internal::kIndexClosed));
  return internal::checkpoint_truncate(s.registry.get(), kIndexCheckpointWait);
}

std::expected<void, RagError> checkpoint_lexical(internal::IndexState& s) {
  std::lock_guard lock(s.writer_mu);
  if (s.writer) {
    sqlite3* db = s.writer->db.get();
    // Its open transaction holds the write lock; the checkpoint of the next
    // bulk write will do.
    if (sqlite3_get_autocommit(db) == 0) return {};
    return internal::checkpoint_truncate(db, kIndexCheckpointWait);
  }
  if (s.writer_closed) return std::unexpected(RagError(internal::kIndexClosed));
  auto reader = s.readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return internal::checkpoint_truncate(reader->get(), kIndexCheckpointWait);
}

}  // namespace

std::expected<void, RagError> checkpoint_index_files(UnifiedIndex& index) {
  auto& s = index.state();
  auto registry = checkpoint_registry(s);
  auto lexical = checkpoint_lexical(s);
  if (!registry) return registry;
  return lexical;
}

void close_index_files(UnifiedIndex& index) {
  auto& s = index.state();
  (void)checkpoint_index_files(index);
  s.readers.close(std::chrono::milliseconds(500));
  s.registry_readers.close(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(s.writer_mu);
    s.writer.reset();
    s.writer_closed = true;
  }
  std::lock_guard lock(s.registry_mu);
  s.registry.reset();
}

}  // namespace velmora::rag
