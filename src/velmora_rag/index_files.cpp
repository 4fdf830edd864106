#include "velmora_rag/index_files.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "velmora_common/blake3.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/internal/full_text.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_sqlite/pager.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::rag {

namespace fs = std::filesystem;
using internal::Stmt;

std::expected<void, RagError> checkpoint_index_files(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  if (s.read_only()) return {};  // nothing was written
  return s.with_registry([](internal::RegistryConn& r) {
    return internal::rag_result(sqlite::checkpoint_truncate(r.db, kIndexCheckpointWait));
  });
}

void close_index_files(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  (void)checkpoint_index_files(index);
  s.lexical().close(std::chrono::milliseconds(500));
  s.readers().close(std::chrono::milliseconds(500));
  s.with_full_text_queue([](internal::FullTextQueue& q) {
    q.queued.clear();
    q.closed = true;
  });
  s.with_registry([](internal::RegistryConn& r) { r.db.close(); });
}

namespace {

constexpr const char* kCopiedKey = "velmora.copied_from_fts5";

// The earlier file, read-write but never created, in the mode it has, and
// without a busy wait: a lock held elsewhere is a daemon of that version
// still using it, which the removal below is to find out at once.
std::expected<internal::Db, RagError> open_earlier(const fs::path& file) {
  return internal::rag_result(internal::Db::open(file, {.create = false, .busy_wait = std::chrono::milliseconds(0)}));
}

// The registry's content_sha of every row, read in statements of
// sqlite::kRowsPerRead rows, each a snapshot of its own.
std::expected<std::unordered_map<std::uint64_t, std::string>, RagError> registry_texts(internal::IndexState& s) {
  auto reader = s.readers().acquire();
  if (!reader) return std::unexpected(internal::rag_error(reader.error()));
  auto st = internal::prepare(reader->get(), "SELECT id, content_sha FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::unordered_map<std::uint64_t, std::string> out;
  RAG_SQL(sqlite::each_part(
      *st, sqlite::kRowsPerRead,
      [&](const Stmt& row) {
        if (auto sha = internal::text_column(row, 1)) out.emplace(loaded_unit_id(row.column_int64(0)), std::move(*sha));
      },
      [] { return true; }));
  return out;
}

// Copies the earlier file's documents that agree with their rows, a part of
// the batch's size at a time. False when a stop came between parts.
std::expected<bool, RagError> copy_documents(internal::IndexState& s, internal::Db& old, std::stop_token stop,
                                             std::size_t& copied) {
  auto rows = registry_texts(s);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto st = internal::prepare(old,
                              "SELECT rowid, id, corpus, project, kind, text FROM units_fts WHERE rowid >= ?1 "
                              "ORDER BY rowid LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<UnitDraft> drafts;
  std::vector<std::uint64_t> ids;
  bool stopped = false;
  auto take = [&](const Stmt& row) {
    auto id_text = internal::text_column(row, 1);
    auto corpus_text = internal::text_column(row, 2);
    auto project = internal::text_column(row, 3);
    auto kind = internal::text_column(row, 4);
    auto text = internal::text_column(row, 5);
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
  std::optional<RagError> failed;
  auto write = [&] {
    std::vector<internal::LexicalDoc> docs;
    docs.reserve(drafts.size());
    for (std::size_t i = 0; i < drafts.size(); ++i) docs.push_back({ids[i], &drafts[i]});
    auto written = internal::write_changed_documents(s, {}, docs, {stop, true});
    if (!written) {
      failed = std::move(written.error());
      return false;
    }
    copied += drafts.size();
    drafts.clear();
    ids.clear();
    stopped = stop.stop_requested();
    return !stopped;
  };
  if (stop.stop_requested()) return false;
  auto read = sqlite::each_part(*st, internal::kUnitsPerTransaction, take, write);
  if (failed) return std::unexpected(std::move(*failed));
  RAG_SQL(std::move(read));
  return !stopped;
}

// Drops the change log the earlier version kept beside the registry's rows.
std::expected<void, RagError> drop_registry_change_log(internal::IndexState& s) {
  return s.with_registry([](internal::RegistryConn& r) {
    return internal::exec(r.db,
                          "DROP TRIGGER IF EXISTS units_changes_insert; DROP TRIGGER IF EXISTS units_changes_update; "
                          "DROP TRIGGER IF EXISTS units_changes_delete; DROP TABLE IF EXISTS units_changes");
  });
}

}  // namespace

EarlierFullText move_over_earlier_full_text(UnifiedIndex& index, std::stop_token stop) {
  auto& s = internal::state_of(index);
  EarlierFullText out;
  // A folder that cannot be written: a later start, that can, moves it.
  if (s.read_only()) return out;
  const fs::path file = s.root() / kEarlierFullTextFile;
  std::error_code ec;
  out.found = fs::exists(file, ec);
  if (!out.found) {
    // No daemon of the earlier version uses this root: none follows the log.
    if (auto dropped = drop_registry_change_log(s); !dropped)
      VLOG_WARN(internal::kRagLogTarget, "cannot drop the registry's earlier change log",
                log::disp("error", dropped.error().message()));
    return out;
  }

  auto copied = s.lexical().metadata(kCopiedKey);
  if (!copied) {
    VLOG_WARN(internal::kRagLogTarget, "cannot move the earlier full-text index over now; a later start does",
              log::path("file", file), log::disp("error", copied.error().message()));
    return out;
  }
  if (copied->empty()) {
    auto old = open_earlier(file);
    auto done = old ? copy_documents(s, *old, stop, out.copied) : std::unexpected(std::move(old.error()));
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
      VLOG_INFO(internal::kRagLogTarget, "copied the documents of the earlier full-text index", log::path("file", file),
                log::num("documents", static_cast<std::uint64_t>(out.copied)));
    }
    if (auto marked = s.lexical().set_metadata(kCopiedKey, "1", {stop, true}); !marked) {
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
      auto locked = internal::exec(*old, "PRAGMA locking_mode=EXCLUSIVE");
      if (locked) locked = internal::exec(*old, "BEGIN EXCLUSIVE");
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
    if (old) (void)internal::exec(*old, "ROLLBACK");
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
