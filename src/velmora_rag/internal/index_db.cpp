/*
 * Turns SQLite failures into RagErrors for the connections and statements opened here. open_db,
 * exec and prepare pass their results through rag_result to rag_error, which picks the code and
 * the text. Damage goes on to damaged_file_error, which records the files in one set shared by the
 * whole process under its own mutex. damaged_index_file searches that set by folder; nothing here
 * removes an entry, so a file once recorded stays reported until the process ends.
 */
#include "velmora_rag/internal/index_db.hpp"

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <vector>

#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::rag::internal {

namespace {

struct DamagedFiles {
  std::mutex mu;
  std::set<std::string> files;
};
DamagedFiles& damaged_files() {
  static auto* d = new DamagedFiles;  // never destroyed: connections close late
  return *d;
}

}  // namespace

// Only the last path component decides: "/r/lexical.xapian" gets the folder's advice, while
// "/r/registry.sqlite" or an empty name gets the file's.
std::string damaged_index_step(std::string_view file) {
  const bool folder = std::filesystem::path(file).filename() == "lexical.xapian";
  return std::string(folder ? "the full-text index is damaged; stop every daemon on this root and delete that folder whole"
                            : "the index file is damaged; stop every daemon on this root and delete that file with "
                              "its -wal and -shm files") +
         " (or the whole rag folder): the next start indexes everything again (docs/operations.md, \"Recovering "
         "from a damaged index\")";
}

RagError damaged_file_error(const std::vector<std::string>& files, std::string message) {
  std::string named;
  for (const auto& f : files) named += (named.empty() ? "" : " or ") + f;
  bool first = false;
  {
    auto& d = damaged_files();
    std::lock_guard lock(d.mu);
    // The insert stands left of the || so that it runs for every file; the other way round, the
    // first new file would keep the later ones out of the set.
    for (const auto& f : files) first = d.files.insert(f).second || first;
  }
  // With several files named, the advice follows the first one's kind.
  const std::string step = damaged_index_step(files.empty() ? "" : files.front());
  std::string text = message + ": " + named + ": " + step;
  // Logged after the lock is released. Of two threads reporting the same file, only the one whose
  // insert added it logs.
  if (first)
    VLOG_ERROR(kRagLogTarget, "an index file is damaged", log::disp("file", named), log::disp("error", message),
               log::disp("recovery", step));
  return RagError(RagErrc::damaged, std::move(text));
}

std::optional<std::string> damaged_index_file(const std::filesystem::path& dir) {
  auto& d = damaged_files();
  std::lock_guard lock(d.mu);
  // Paths are compared as written, without resolving links or "..", so `dir` must be spelled as in
  // the recorded names. With several matches the first in string order is returned.
  for (const auto& f : d.files)
    if (std::filesystem::path(f).parent_path() == dir) return f;
  return std::nullopt;
}

RagError rag_error(const sqlite::Error& e, DamageReport damage) {
  // Closed, open failure and damage are settled before the result code is looked at, so the switch
  // sees only what is left.
  if (e.is_closed()) return RagError(RagErrc::closed, kIndexClosed);
  if (e.is_open_failure()) return RagError(e.message() + ": " + e.files().front());
  if (e.is_damage()) {
    if (damage == DamageReport::remembered) return damaged_file_error(e.files(), e.message());
    return RagError(RagErrc::damaged, e.message());
  }
  // A file that cannot be written (read-only, full, failing, removed) is
  // named, as the one to look at.
  switch (e.code()) {
    case SQLITE_READONLY:
      // Keeps its own error code even when no file is known; the cases below differ from the
      // default only in naming the file.
      return RagError(RagErrc::read_only, e.files().empty() ? e.message() : e.message() + ": " + e.files().front());
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      if (!e.files().empty()) return RagError(e.message() + ": " + e.files().front());
      break;
    default:
      break;
  }
  return RagError(e.message());
}

sqlite::OpenOptions registry_options() { return {.wal_upkeep = true, .journal_size_limit = sqlite::kJournalSizeLimit}; }

std::expected<Db, RagError> open_db(const std::filesystem::path& path) {
  return rag_result(Db::open(path, registry_options()));
}

std::expected<void, RagError> exec(Db& db, const char* sql) { return rag_result(db.exec(sql)); }

std::expected<Stmt, RagError> prepare(Db& db, std::string_view sql) { return rag_result(Stmt::prepare(db, sql)); }

std::optional<std::string> text_column(const Stmt& st, int i) {
  auto v = st.text_view(i);
  // The text is copied because SQLite's own buffer lasts only until the statement is stepped or
  // reset.
  if (!v || !common::is_valid_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

}  // namespace velmora::rag::internal
