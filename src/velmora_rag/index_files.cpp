#include "velmora_rag/index_files.hpp"

#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "velmora_common/blake3.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/wal_upkeep.hpp"

namespace velmora::rag {

namespace fs = std::filesystem;
using internal::Stmt;

std::expected<void, RagError> checkpoint_index_files(UnifiedIndex& index) {
  auto& s = index.state();
  std::lock_guard lock(s.registry_mu);
  if (!s.registry) return std::unexpected(RagError(internal::kIndexClosed));
  return internal::checkpoint_truncate(s.registry.get(), kIndexCheckpointWait);
}

void close_index_files(UnifiedIndex& index) {
  auto& s = index.state();
  (void)checkpoint_index_files(index);
  s.lexical->close(std::chrono::milliseconds(500));
  s.registry_readers.close(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(s.version_mu);
    s.version_db.reset();
    s.version_closed = true;
  }
  {
    std::lock_guard lock(s.writer_mu);
    s.queued.clear();
    s.writer_closed = true;
  }
  std::lock_guard lock(s.registry_mu);
  s.registry.reset();
}

namespace {

constexpr const char* kCopiedKey = "velmora.copied_from_fts5";

// The earlier file opened by SQLite alone, read-write but never created.
std::expected<internal::Db, RagError> open_earlier(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  internal::Db db(raw);
  if (rc != SQLITE_OK)
    return std::unexpected(RagError((raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + std::string(": ") +
                                    file.string()));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// The registry's content_sha of every row, read in statements of
// kDiffRowsPerRead rows, each a snapshot of its own.
std::expected<std::unordered_map<std::uint64_t, std::string>, RagError> registry_texts(internal::IndexState& s) {
  auto reader = s.registry_readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto st = Stmt::prepare(reader->get(), "SELECT id, content_sha FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::unordered_map<std::uint64_t, std::string> out;
  RAG_TRY(internal::each_part(
      *st, internal::kDiffRowsPerRead,
      [&](const Stmt& row) {
        if (auto sha = row.column_text(1)) out.emplace(loaded_unit_id(row.column_int64(0)), std::move(*sha));
      },
      [] { return std::expected<bool, RagError>(true); }));
  return out;
}

// Copies the earlier file's documents that agree with their rows, a part of
// the batch's size at a time. False when a stop came between parts.
std::expected<bool, RagError> copy_documents(internal::IndexState& s, sqlite3* old, std::stop_token stop,
                                             std::size_t& copied) {
  auto rows = registry_texts(s);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto st = Stmt::prepare(old,
                          "SELECT rowid, id, corpus, project, kind, text FROM units_fts WHERE rowid >= ?1 "
                          "ORDER BY rowid LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<UnitDraft> drafts;
  std::vector<std::uint64_t> ids;
  bool stopped = false;
  auto take = [&](const Stmt& row) {
    auto id_text = row.column_text(1);
    auto corpus_text = row.column_text(2);
    auto project = row.column_text(3);
    auto kind = row.column_text(4);
    auto text = row.column_text(5);
    if (!id_text || !corpus_text || !project || !kind || !text) return;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(id_text->data(), id_text->data() + id_text->size(), id);
    if (ec != std::errc() || end != id_text->data() + id_text->size()) return;
    auto corpus = parse_corpus(*corpus_text);
    auto row_sha = rows->find(id);
    if (!corpus || row_sha == rows->end() || common::blake3_hex(*text) != row_sha->second) return;
    drafts.push_back(new_unit_draft(*corpus, project->empty() ? std::nullopt : std::optional(std::move(*project)),
                                    std::move(*kind), "", 0, std::move(*text)));
    ids.push_back(id);
  };
  auto write = [&]() -> std::expected<bool, RagError> {
    std::vector<internal::LexicalDoc> docs;
    docs.reserve(drafts.size());
    for (std::size_t i = 0; i < drafts.size(); ++i) docs.push_back({ids[i], &drafts[i]});
    auto written = internal::write_changed_documents(s, {}, docs);
    if (!written) return std::unexpected(std::move(written.error()));
    copied += drafts.size();
    drafts.clear();
    ids.clear();
    stopped = stop.stop_requested();
    return !stopped;
  };
  if (stop.stop_requested()) return false;
  RAG_TRY(internal::each_part(*st, internal::kUnitsPerTransaction, take, write));
  return !stopped;
}

// Drops the change log the earlier version kept beside the registry's rows.
std::expected<void, RagError> drop_registry_change_log(internal::IndexState& s) {
  std::lock_guard lock(s.registry_mu);
  return internal::exec(s.registry.get(),
                        "DROP TRIGGER IF EXISTS units_changes_insert; DROP TRIGGER IF EXISTS units_changes_update; "
                        "DROP TRIGGER IF EXISTS units_changes_delete; DROP TABLE IF EXISTS units_changes");
}

}  // namespace

EarlierFullText move_over_earlier_full_text(UnifiedIndex& index, std::stop_token stop) {
  auto& s = index.state();
  EarlierFullText out;
  const fs::path file = s.root / kEarlierFullTextFile;
  std::error_code ec;
  out.found = fs::exists(file, ec);
  if (!out.found) {
    // No daemon of the earlier version uses this root: none follows the log.
    if (auto dropped = drop_registry_change_log(s); !dropped)
      VLOG_WARN(internal::kRagLogTarget, "cannot drop the registry's earlier change log",
                log::disp("error", dropped.error().message()));
    return out;
  }

  auto copied = s.lexical->metadata(kCopiedKey);
  if (!copied) {
    VLOG_WARN(internal::kRagLogTarget, "cannot move the earlier full-text index over now; a later start does",
              log::path("file", file), log::disp("error", copied.error().message()));
    return out;
  }
  if (copied->empty()) {
    auto old = open_earlier(file);
    auto done = old ? copy_documents(s, old->get(), stop, out.copied) : std::unexpected(std::move(old.error()));
    if (done && !*done) {
      out.stopped = true;
      return out;
    }
    if (!done) {
      // The index is derived: the re-index and the library sync write what
      // is missing.
      VLOG_WARN(internal::kRagLogTarget, "the earlier full-text index does not read; its units are indexed anew",
                log::path("file", file), log::disp("error", done.error().message()));
    } else {
      VLOG_INFO(internal::kRagLogTarget, "copied the documents of the earlier full-text index",
                log::path("file", file), log::num("documents", static_cast<std::uint64_t>(out.copied)));
    }
    if (auto marked = s.lexical->set_metadata(kCopiedKey, "1"); !marked) {
      VLOG_WARN(internal::kRagLogTarget, "cannot move the earlier full-text index over now; a later start does",
                log::path("file", file), log::disp("error", marked.error().message()));
      return out;
    }
  }

  // Removed only while no other connection has it open: SQLite's exclusive
  // lock is refused at once while one does (a connection to a file in WAL
  // mode holds its shared lock as long as it is open).
  {
    auto old = open_earlier(file);
    if (old) {
      sqlite3_busy_timeout(old->get(), 0);
      auto locked = internal::exec(old->get(), "PRAGMA locking_mode=EXCLUSIVE");
      if (locked) locked = internal::exec(old->get(), "BEGIN EXCLUSIVE");
      if (!locked) {
        out.in_use = true;
        VLOG_INFO(internal::kRagLogTarget,
                  "the earlier full-text index is open in another process; a later start removes it",
                  log::path("file", file), log::disp("error", locked.error().message()));
        return out;
      }
    }
    // Under the lock when there is one: nothing opens the file meanwhile.
    for (const char* suffix : {"-wal", "-shm", ""}) fs::remove(fs::path(file.string() + suffix), ec);
    if (old) (void)internal::exec(old->get(), "ROLLBACK");
  }
  out.removed = !fs::exists(file, ec);
  if (out.removed) {
    VLOG_INFO(internal::kRagLogTarget, "removed the earlier full-text index", log::path("file", file));
    if (auto dropped = drop_registry_change_log(s); !dropped)
      VLOG_WARN(internal::kRagLogTarget, "cannot drop the registry's earlier change log",
                log::disp("error", dropped.error().message()));
  }
  return out;
}

}  // namespace velmora::rag
