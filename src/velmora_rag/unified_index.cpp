#include "velmora_rag/unified_index.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::rag {

using internal::Db;
using internal::IndexState;
using internal::Stmt;

namespace {

constexpr const char* kUnitsSchema =
    "CREATE TABLE IF NOT EXISTS units (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  corpus TEXT NOT NULL,\n"
    "  project TEXT,\n"
    "  kind TEXT NOT NULL,\n"
    "  native_id TEXT NOT NULL,\n"
    "  ord INTEGER NOT NULL,\n"
    "  content_sha TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  model_dim INTEGER NOT NULL,\n"
    "  model_ver INTEGER NOT NULL,\n"
    "  excerpt TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS units_corpus ON units(corpus);\n"
    "CREATE INDEX IF NOT EXISTS units_project ON units(project);\n"
    "CREATE INDEX IF NOT EXISTS units_kind ON units(kind);\n"
    "CREATE INDEX IF NOT EXISTS units_native ON units(native_id);\n";

constexpr const char* kLexicalTable =
    "CREATE VIRTUAL TABLE units_fts USING fts5(id UNINDEXED, corpus UNINDEXED, project UNINDEXED, "
    "kind UNINDEXED, text, tokenize='unicode61 remove_diacritics 0')";
constexpr const char* kLexicalColumns[] = {"id", "corpus", "project", "kind", "text"};

constexpr const char* kLexicalDelete = "DELETE FROM units_fts WHERE rowid = ?1";
constexpr const char* kLexicalInsert =
    "INSERT INTO units_fts(rowid, id, corpus, project, kind, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

std::expected<Db, RagError> open_lexical_connection(const std::filesystem::path& path) {
  auto db = internal::open_db(path);
  if (!db) return db;
  // Searches read through the page cache of a mapping instead of copies.
  RAG_TRY(internal::exec(db->get(), "PRAGMA mmap_size=268435456"));
  return db;
}

// The table's columns and its declaration must both be ours; a stored
// declaration differing only in tokenizer or column options is a mismatch.
// False when there is no table yet.
std::expected<bool, RagError> lexical_table_is_ours(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT sql FROM sqlite_master WHERE name = 'units_fts'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto sql = st->column_text(0);
  if (!sql || *sql != kLexicalTable) return std::unexpected(RagError(kLexicalSchemaMismatch));
  auto cols = Stmt::prepare(db, "SELECT name FROM pragma_table_info('units_fts') ORDER BY cid");
  if (!cols) return std::unexpected(std::move(cols.error()));
  std::size_t n = 0;
  for (;;) {
    auto r = cols->step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    auto name = cols->column_text(0);
    if (n >= std::size(kLexicalColumns) || !name || *name != kLexicalColumns[n])
      return std::unexpected(RagError(kLexicalSchemaMismatch));
    ++n;
  }
  if (n != std::size(kLexicalColumns)) return std::unexpected(RagError(kLexicalSchemaMismatch));
  return true;
}

bool busy(sqlite3* db) { return (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY; }

// `lock_conflict` tells whether a failure came from another process holding
// the file, read before a ROLLBACK resets the connection's error code.
std::expected<void, RagError> check_or_create_lexical(sqlite3* db, bool& lock_conflict) {
  lock_conflict = false;
  // WAL lets searches read the last commit while the writer's transaction
  // holds the queued changes.
  if (auto wal = internal::exec(db, "PRAGMA journal_mode=WAL"); !wal) {
    lock_conflict = busy(db);
    return wal;
  }
  // An existing table is checked by reading alone: another daemon's writer
  // may hold its queue transaction for as long as its re-index runs.
  auto present = lexical_table_is_ours(db);
  if (!present) {
    lock_conflict = busy(db);
    return std::unexpected(std::move(present.error()));
  }
  if (*present) return {};
  // Serialise check-and-create with any other opener of the same file.
  if (auto begun = internal::exec(db, "BEGIN IMMEDIATE"); !begun) {
    lock_conflict = busy(db);
    return begun;
  }
  auto created = [&]() -> std::expected<void, RagError> {
    auto again = lexical_table_is_ours(db);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) return {};
    return internal::exec(db, kLexicalTable);
  }();
  if (created) created = internal::exec(db, "COMMIT");
  if (!created) {
    lock_conflict = busy(db);
    if (sqlite3_get_autocommit(db) == 0) (void)internal::exec(db, "ROLLBACK");
  }
  return created;
}

// Runs `step` again while it fails because another process holds the file:
// two daemons starting at once both create and convert these files, and
// SQLite answers some of those lock conflicts at once instead of through the
// busy timeout (to avoid a deadlock between the two upgrades).
template <class Step>
std::expected<void, RagError> retry_while_busy(Step step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool lock_conflict = false;
    auto done = step(lock_conflict);
    if (done || !lock_conflict || std::chrono::steady_clock::now() > deadline) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The writer connection, opened on first use; no transaction is begun.
std::expected<internal::LexicalWriter*, RagError> writer_connection(IndexState& s) {
  if (!s.writer) {
    auto db = internal::open_db(s.lexical_path);
    if (!db) return std::unexpected(std::move(db.error()));
    auto del = Stmt::prepare(db->get(), kLexicalDelete);
    if (!del) return std::unexpected(std::move(del.error()));
    auto ins = Stmt::prepare(db->get(), kLexicalInsert);
    if (!ins) return std::unexpected(std::move(ins.error()));
    s.writer.emplace(internal::LexicalWriter{std::move(*db), std::move(*del), std::move(*ins)});
  }
  return &*s.writer;
}

std::expected<internal::LexicalWriter*, RagError> writer_of(IndexState& s) {
  auto w = writer_connection(s);
  if (!w) return w;
  // The transaction is the queue: changes stay invisible until COMMIT. A
  // failure that made SQLite roll back leaves autocommit on; start again,
  // and forget the changes that went with it.
  if (sqlite3_get_autocommit((*w)->db.get()) != 0) {
    s.queued.clear();
    RAG_TRY(internal::exec((*w)->db.get(), "BEGIN IMMEDIATE"));
  }
  return w;
}

std::expected<void, RagError> queue_delete(IndexState& s, internal::LexicalWriter& w, std::uint64_t id) {
  w.del.reset();
  RAG_TRY(w.del.bind_int64(1, stored_unit_id(id)));
  auto r = w.del.run();
  w.del.reset();
  if (r) s.queued.push_back({false, stored_unit_id(id), {}, {}, {}, {}, {}});
  return r;
}

}  // namespace

const char* units_schema_sql() { return kUnitsSchema; }

UnifiedIndex::UnifiedIndex(std::unique_ptr<IndexState> s) : s_(std::move(s)) {}
UnifiedIndex::UnifiedIndex(UnifiedIndex&&) noexcept = default;
UnifiedIndex& UnifiedIndex::operator=(UnifiedIndex&&) noexcept = default;
UnifiedIndex::~UnifiedIndex() = default;

const std::filesystem::path& UnifiedIndex::root() const { return s_->root; }
std::size_t UnifiedIndex::dim() const { return s_->dim; }
std::uint8_t UnifiedIndex::bit_width() const { return s_->bit_width; }

namespace {

// A store that does not open names its file, so the start-up error says
// which one to delete ("<path>: file is not a database").
RagError at_file(const std::filesystem::path& file, RagError e) {
  if (e.message().find(file.string()) != std::string::npos) return e;
  RagError named(file.string() + ": " + e.message());
  for (const auto& cause : e.causes()) named.caused_by(cause);
  return named;
}

}  // namespace

std::expected<UnifiedIndex, RagError> UnifiedIndex::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(RagError(ec.message() + ": " + dir.string()));

  auto s = std::make_unique<IndexState>(dir, dir / "lexical.fts5");

  const auto registry_path = dir / "registry.sqlite";
  auto registry = internal::open_db(registry_path);
  if (!registry) return std::unexpected(at_file(registry_path, std::move(registry.error())));
  if (auto schema = retry_while_busy([&](bool& lock_conflict) {
        auto done = internal::exec(registry->get(), kUnitsSchema);
        lock_conflict = !done && busy(registry->get());
        return done;
      });
      !schema)
    return std::unexpected(at_file(registry_path, std::move(schema.error())));
  s->registry = std::move(*registry);

  const auto tvim = dir / "unified.tvim";
  if (std::filesystem::exists(tvim, ec)) {
    auto loaded = retrieval::TurboBackend::load(tvim, s->dim);
    if (!loaded) return std::unexpected(at_file(tvim, RagError(loaded.error().message())));
    s->backend = std::make_unique<internal::TrackedBackend>(std::move(*loaded), s->filters);
  } else {
    s->backend = std::make_unique<internal::TrackedBackend>(
        std::make_unique<retrieval::TurboBackend>(retrieval::kDenseDim, retrieval::kDenseBitWidth), s->filters);
  }

  auto lexical = open_lexical_connection(s->lexical_path);
  if (!lexical) return std::unexpected(at_file(s->lexical_path, std::move(lexical.error())));
  if (auto checked = retry_while_busy([&](bool& lock_conflict) { return check_or_create_lexical(lexical->get(), lock_conflict); });
      !checked)
    return std::unexpected(at_file(s->lexical_path, std::move(checked.error())));
  s->readers.give(std::move(*lexical));

  return UnifiedIndex(std::move(s));
}

std::expected<UnifiedIndex, RagError> open_unified_index(const std::filesystem::path& base) {
  return UnifiedIndex::open(base / "rag");
}

std::expected<void, RagError> upsert_unit(UnifiedIndex& index, const Unit& unit) {
  auto& s = index.state();
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), internal::upsert_unit_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(internal::bind_unit(*st, unit));
  auto r = st->run();
  if (r)
    s.filters.set_row(unit.id, corpus_name(unit.corpus), unit.project, unit.kind);
  else
    s.filters.invalidate();
  return r;
}

std::expected<void, RagError> delete_unit_row(UnifiedIndex& index, std::span<const std::uint64_t> ids) {
  auto& s = index.state();
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), "DELETE FROM units WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::uint64_t id : ids) {
    st->reset();
    auto r = st->bind_int64(1, stored_unit_id(id));
    if (r) r = st->run();
    if (!r) {
      s.filters.invalidate();
      return r;
    }
    s.filters.erase_row(id);
  }
  return {};
}

std::expected<void, RagError> lexical_delete_unit(UnifiedIndex& index, std::uint64_t id) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  auto w = writer_of(s);
  if (!w) return std::unexpected(std::move(w.error()));
  return queue_delete(s, **w, id);
}

std::expected<void, RagError> lexical_upsert_unit(UnifiedIndex& index, std::uint64_t id, const UnitDraft& draft) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  auto w = writer_of(s);
  if (!w) return std::unexpected(std::move(w.error()));
  RAG_TRY(queue_delete(s, **w, id));
  auto& ins = (*w)->ins;
  ins.reset();
  RAG_TRY(ins.bind_int64(1, stored_unit_id(id)));
  RAG_TRY(ins.bind_text(2, std::to_string(id)));
  RAG_TRY(ins.bind_text(3, corpus_name(draft.corpus)));
  RAG_TRY(ins.bind_text(4, draft.project.value_or("")));
  RAG_TRY(ins.bind_text(5, draft.kind));
  RAG_TRY(ins.bind_text(6, draft.text));
  auto r = ins.run();
  ins.reset();
  if (r)
    s.queued.push_back({true, stored_unit_id(id), std::to_string(id), std::string(corpus_name(draft.corpus)),
                        draft.project.value_or(""), draft.kind, draft.text});
  return r;
}

std::expected<void, RagError> commit_lexical(UnifiedIndex& index) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  auto w = writer_of(s);
  if (!w) return std::unexpected(std::move(w.error()));
  // Tokenised before the commit so the in-memory copy is held only to apply.
  std::vector<internal::LexicalMemory::Prepared> changes;
  if (s.lexical_loaded) {
    auto prepared = s.lexical.prepare(s.queued);
    if (prepared)
      changes = std::move(*prepared);
    else
      s.lexical_loaded = false;  // read again from the file at the next search
  }
  auto committed = internal::exec((*w)->db.get(), "COMMIT");
  if (committed) {
    if (s.lexical_loaded) s.lexical.apply(std::move(changes));
    s.queued.clear();
  } else if (sqlite3_get_autocommit((*w)->db.get()) != 0) {
    s.queued.clear();  // rolled back
  }
  return committed;
}

namespace internal {

std::expected<std::optional<std::vector<std::uint64_t>>, RagError> search_lexical_memory(
    IndexState& s, std::span<const std::string_view> words, const LexicalMemory::Filter& filter, std::size_t k) {
  {
    std::lock_guard lock(s.writer_mu);
    auto w = writer_connection(s);
    if (!w) return std::unexpected(std::move(w.error()));
    auto st = Stmt::prepare((*w)->db.get(), "PRAGMA data_version");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    const std::int64_t version = *row ? st->column_int64(0) : 0;
    // Another connection committed (another process on the same files):
    // read the file again, as FTS5 would show its commit.
    if (!s.lexical_loaded || version != s.lexical_version) {
      auto reader = s.readers.acquire();
      if (!reader) return std::unexpected(std::move(reader.error()));
      RAG_TRY(s.lexical.load(reader->get()));
      s.lexical_loaded = true;
      s.lexical_version = version;
    }
  }
  return s.lexical.search(words, filter, k);
}

}  // namespace internal

std::expected<std::vector<RegistryKeyRow>, RagError> registry_rows_of_corpus(UnifiedIndex& index, Corpus corpus) {
  auto& s = index.state();
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), "SELECT native_id, ord, id, content_sha FROM units WHERE corpus = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(st->bind_text(1, corpus_name(corpus)));
  std::vector<RegistryKeyRow> rows;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    auto native = st->column_text(0);
    auto sha = st->column_text(3);
    if (!native || !sha || st->column_type(1) != SQLITE_INTEGER || st->column_type(2) != SQLITE_INTEGER) continue;
    const std::int64_t ord = st->column_int64(1);
    rows.push_back({std::move(*native), ord < 0 || ord > UINT32_MAX ? 0u : static_cast<std::uint32_t>(ord),
                    loaded_unit_id(st->column_int64(2)), std::move(*sha)});
  }
  return rows;
}

std::expected<std::unordered_set<std::uint64_t>, RagError> units_held(UnifiedIndex& index,
                                                                      std::span<const std::uint64_t> ids) {
  auto& s = index.state();
  std::vector<std::uint64_t> dense;
  dense.reserve(ids.size());
  {
    std::shared_lock lock(s.backend_mu);
    for (std::uint64_t id : ids)
      if (s.backend->contains(id)) dense.push_back(id);
  }
  std::unordered_set<std::uint64_t> held;
  if (dense.empty()) return held;
  auto reader = s.readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto st = Stmt::prepare(reader->get(), "SELECT 1 FROM units_fts WHERE rowid = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::uint64_t id : dense) {
    st->reset();
    RAG_TRY(st->bind_int64(1, stored_unit_id(id)));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) held.insert(id);
  }
  return held;
}

}  // namespace velmora::rag
