#include "velmora_rag/unified_index.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "velmora_common/blake3.hpp"
#include "velmora_rag/internal/change_log.hpp"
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
// A writer's transaction keeps every page it touches in memory instead of
// spilling it to the log before the commit writes it again. Its statement
// journal stays in memory too: past 64 KiB SQLite moves it to a temporary
// file, and every later statement of a batch's transaction then wrote its
// pages there with system calls (a start beside another daemon's authoring
// ran a fifth slower).
constexpr const char* kWriterCache = "PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY";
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

std::expected<bool, RagError> lexical_log_present(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'lexical_changes'");
  if (!st) return std::unexpected(std::move(st.error()));
  return st->step();
}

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
  // An existing table is checked by reading alone: another daemon may be
  // writing the file.
  auto present = lexical_table_is_ours(db);
  if (!present) {
    lock_conflict = busy(db);
    return std::unexpected(std::move(present.error()));
  }
  auto logged = present && *present ? lexical_log_present(db) : std::expected<bool, RagError>(false);
  if (!logged) {
    lock_conflict = busy(db);
    return std::unexpected(std::move(logged.error()));
  }
  if (*present && *logged) return {};
  // Serialise check-and-create with any other opener of the same file.
  if (auto begun = internal::exec(db, "BEGIN IMMEDIATE"); !begun) {
    lock_conflict = busy(db);
    return begun;
  }
  auto created = [&]() -> std::expected<void, RagError> {
    auto again = lexical_table_is_ours(db);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) RAG_TRY(internal::exec(db, kLexicalTable));
    return internal::exec(db, internal::lexical_change_log_sql());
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
  if (s.writer_closed) return std::unexpected(RagError(internal::kIndexClosed));
  if (!s.writer) {
    auto db = internal::open_db(s.lexical_path);
    if (!db) return std::unexpected(std::move(db.error()));
    RAG_TRY(internal::exec(db->get(), kWriterCache));
    auto del = Stmt::prepare(db->get(), kLexicalDelete);
    if (!del) return std::unexpected(std::move(del.error()));
    auto ins = Stmt::prepare(db->get(), kLexicalInsert);
    if (!ins) return std::unexpected(std::move(ins.error()));
    auto log = Stmt::prepare(db->get(), internal::lexical_log_insert_sql());
    if (!log) return std::unexpected(std::move(log.error()));
    s.writer.emplace(internal::LexicalWriter{std::move(*db), std::move(*del), std::move(*ins), std::move(*log)});
  }
  return &*s.writer;
}

std::expected<internal::LexicalWriter*, RagError> writer_of(IndexState& s) {
  auto w = writer_connection(s);
  if (!w) return w;
  // The transaction is the queue: changes stay invisible until COMMIT. A
  // failure that made SQLite roll back leaves autocommit on; start again.
  if (sqlite3_get_autocommit((*w)->db.get()) != 0) RAG_TRY(internal::exec((*w)->db.get(), "BEGIN IMMEDIATE"));
  return w;
}

std::expected<void, RagError> run_on_rowid(Stmt& st, std::int64_t rowid) {
  st.reset();
  RAG_TRY(st.bind_int64(1, rowid));
  auto r = st.run();
  st.reset();
  return r;
}

// The deletion and its log entry (the other handles read the row again).
std::expected<void, RagError> queue_delete(internal::LexicalWriter& w, std::uint64_t id) {
  RAG_TRY(run_on_rowid(w.del, stored_unit_id(id)));
  return run_on_rowid(w.log, stored_unit_id(id));
}

std::expected<void, RagError> queue_upsert(internal::LexicalWriter& w, std::uint64_t id, const UnitDraft& draft) {
  RAG_TRY(queue_delete(w, id));
  auto& ins = w.ins;
  ins.reset();
  RAG_TRY(ins.bind_int64(1, stored_unit_id(id)));
  RAG_TRY(ins.bind_text(2, std::to_string(id)));
  RAG_TRY(ins.bind_text(3, corpus_name(draft.corpus)));
  RAG_TRY(ins.bind_text(4, draft.project.value_or("")));
  RAG_TRY(ins.bind_text(5, draft.kind));
  RAG_TRY(ins.bind_text(6, draft.text));
  auto r = ins.run();
  ins.reset();
  return r;
}

// Whether the row `st` stands on is the document an upsert of `draft` under
// `id` would write.
bool same_document(const Stmt& st, std::uint64_t id, const UnitDraft& draft) {
  return st.text_is(0, std::to_string(id)) && st.text_is(1, corpus_name(draft.corpus)) &&
         st.text_is(2, draft.project.value_or("")) && st.text_is(3, draft.kind) && st.text_is(4, draft.text);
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

  const auto registry_path = dir / "registry.sqlite";
  auto s = std::make_unique<IndexState>(dir, dir / "lexical.fts5", registry_path);
  const internal::OpeningIndex opening;

  auto registry = internal::open_db(registry_path);
  if (!registry) return std::unexpected(at_file(registry_path, std::move(registry.error())));
  // WAL: another daemon's writes never keep this one from reading the rows.
  if (auto schema = retry_while_busy([&](bool& lock_conflict) {
        auto done = internal::exec(registry->get(), "PRAGMA journal_mode=WAL");
        if (done) done = internal::exec(registry->get(), kWriterCache);
        if (done) done = internal::exec(registry->get(), kUnitsSchema);
        if (done) done = internal::exec(registry->get(), internal::registry_change_log_sql());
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
    s->vector_content = internal::load_vector_content(*s->backend, dir);
    s->vectors_at_open = s->backend->len();
  } else {
    s->backend = std::make_unique<internal::TrackedBackend>(
        std::make_unique<retrieval::TurboBackend>(retrieval::kDenseDim, retrieval::kDenseBitWidth), s->filters);
  }

  auto lexical = open_lexical_connection(s->lexical_path);
  if (!lexical) return std::unexpected(at_file(s->lexical_path, std::move(lexical.error())));
  if (auto checked = retry_while_busy([&](bool& lock_conflict) { return check_or_create_lexical(lexical->get(), lock_conflict); });
      !checked)
    return std::unexpected(at_file(s->lexical_path, std::move(checked.error())));
  if (auto attached = s->readers.attach(lexical->get()); !attached)
    return std::unexpected(at_file(s->registry_path, std::move(attached.error())));
  s->readers.give(std::move(*lexical));

  return UnifiedIndex(std::move(s));
}

std::size_t vector_count(UnifiedIndex& index) {
  auto& s = index.state();
  std::shared_lock lock(s.backend_mu);
  return s.backend->len();
}

std::size_t vector_count_at_open(const UnifiedIndex& index) { return index.state().vectors_at_open; }

std::expected<UnifiedIndex, RagError> open_unified_index(const std::filesystem::path& base) {
  return UnifiedIndex::open(base / "rag");
}

std::expected<void, RagError> upsert_unit(UnifiedIndex& index, const Unit& unit) {
  auto& s = index.state();
  std::lock_guard lock(s.registry_mu);
  auto st = Stmt::prepare(s.registry.get(), internal::upsert_unit_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(internal::bind_unit(*st, unit));
  return st->run();
}

std::expected<void, RagError> delete_unit_row(UnifiedIndex& index, std::span<const std::uint64_t> ids) {
  auto& s = index.state();
  for (std::size_t from = 0; from < ids.size(); from += internal::kUnitsPerTransaction) {
    const auto part = ids.subspan(from, std::min(internal::kUnitsPerTransaction, ids.size() - from));
    std::lock_guard lock(s.registry_mu);
    auto st = Stmt::prepare(s.registry.get(), "DELETE FROM units WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    RAG_TRY(internal::in_write_transaction(s.registry.get(), [&]() -> std::expected<void, RagError> {
      for (std::uint64_t id : part) RAG_TRY(run_on_rowid(*st, stored_unit_id(id)));
      return internal::prune_change_log(s.registry.get(), internal::kRegistryLog);
    }));
  }
  return {};
}

std::expected<void, RagError> lexical_delete_unit(UnifiedIndex& index, std::uint64_t id) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  auto w = writer_of(s);
  if (!w) return std::unexpected(std::move(w.error()));
  return queue_delete(**w, id);
}

std::expected<void, RagError> lexical_upsert_unit(UnifiedIndex& index, std::uint64_t id, const UnitDraft& draft) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  auto w = writer_of(s);
  if (!w) return std::unexpected(std::move(w.error()));
  return queue_upsert(**w, id, draft);
}

std::expected<void, RagError> commit_lexical(UnifiedIndex& index) {
  auto& s = index.state();
  std::lock_guard lock(s.writer_mu);
  auto w = writer_connection(s);
  if (!w) return std::unexpected(std::move(w.error()));
  sqlite3* db = (*w)->db.get();
  // Nothing queued: no transaction to commit, and no write lock to take.
  if (sqlite3_get_autocommit(db) != 0) return {};
  RAG_TRY(internal::prune_change_log(db, internal::kLexicalLog));
  return internal::exec(db, "COMMIT");
}

namespace internal {

std::expected<std::size_t, RagError> write_changed_documents(IndexState& s, std::span<const std::uint64_t> gone,
                                                             std::span<const LexicalDoc> docs) {
  std::lock_guard lock(s.writer_mu);
  auto w = writer_connection(s);
  if (!w) return std::unexpected(std::move(w.error()));
  sqlite3* const wdb = (*w)->db.get();

  std::vector<std::size_t> changed;
  {
    // Changes this handle has queued count as written: compare on the
    // writer's own connection while it holds some, else on a reader.
    std::optional<ReadPool::Lease> lease;
    sqlite3* db = wdb;
    if (sqlite3_get_autocommit(wdb) != 0) {
      auto reader = s.readers.acquire();
      if (!reader) return std::unexpected(std::move(reader.error()));
      lease.emplace(std::move(*reader));
      db = lease->get();
    }
    auto differ = rows_that_differ(
        db, "SELECT id, corpus, project, kind, text FROM units_fts WHERE rowid = ?1", docs.size(),
        [&](std::size_t i) { return stored_unit_id(docs[i].id); },
        [&](const Stmt& st, std::size_t i) { return same_document(st, docs[i].id, *docs[i].draft); });
    if (!differ) return std::unexpected(std::move(differ.error()));
    changed = std::move(*differ);
  }

  // A failure leaves nothing queued: the next commit, whoever makes it,
  // would publish documents whose rows were never written.
  struct RollBackOnFailure {
    sqlite3* db;
    bool armed = true;
    ~RollBackOnFailure() {
      if (armed && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
    }
  } rollback{wdb};
  // Short transactions, each followed by a pause (wal_upkeep.hpp) in which a
  // waiting writer of another daemon takes the file: it waits about one.
  std::size_t next_gone = 0, next_changed = 0;
  while (next_gone < gone.size() || next_changed < changed.size() || sqlite3_get_autocommit(wdb) == 0) {
    auto tx = writer_of(s);
    if (!tx) return std::unexpected(std::move(tx.error()));
    const TransactionTime time;
    for (std::size_t budget = kUnitsPerTransaction; budget > 0 && (budget == kUnitsPerTransaction || !time.over());
         --budget) {
      if (next_gone < gone.size()) {
        RAG_TRY(queue_delete(**w, gone[next_gone++]));
      } else if (next_changed < changed.size()) {
        const LexicalDoc& d = docs[changed[next_changed++]];
        RAG_TRY(queue_upsert(**w, d.id, *d.draft));
      } else {
        break;
      }
    }
    RAG_TRY(prune_change_log(wdb, kLexicalLog));
    RAG_TRY(exec(wdb, "COMMIT"));
  }
  rollback.armed = false;
  return changed.size();
}

std::expected<bool, RagError> follow_lexical(IndexState& s, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(s.follow_mu);
  auto reader = s.readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  sqlite3* db = reader->get();
  for (;;) {
    if (s.readers.closing()) return std::unexpected(RagError(kIndexClosed));
    if (s.lexical_load) {
      auto tx = ReadTransaction::begin(db);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto done = s.lexical.load_part(db, *s.lexical_load, kCatchUpRows);
      if (!done) {
        s.lexical_load.reset();
        return std::unexpected(std::move(done.error()));
      }
      if (*done) {
        s.lexical_seq = s.lexical_load->seq();
        s.lexical.install(std::move(*s.lexical_load));
        s.lexical_load.reset();
        s.lexical_loaded = true;
      }
    } else {
      // One read transaction: the log entries and the rows read again are
      // of one commit. Rows changed again after it are logged after it.
      auto tx = ReadTransaction::begin(db);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto window = read_log_window(db, kLexicalLog, s.lexical_loaded ? std::optional(s.lexical_seq) : std::nullopt,
                                    kCatchUpRows);
      if (!window) return std::unexpected(std::move(window.error()));
      if (window->whole) {
        // What is logged after this entry is read again once the load is in.
        s.lexical_loaded = false;
        s.lexical_load.emplace(window->newest);
      } else {
        if (!window->keys.empty()) RAG_TRY(s.lexical.refresh(db, window->keys));
        s.lexical_seq = window->last;
        if (!window->more) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::expected<std::optional<std::vector<std::uint64_t>>, RagError> search_lexical_memory(
    IndexState& s, std::span<const std::string_view> words, const LexicalMemory::Filter& filter, std::size_t k,
    const LexicalMemory::HasRow* has_row, std::chrono::steady_clock::time_point deadline) {
  auto current = follow_lexical(s, deadline);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::optional<std::vector<std::uint64_t>>{};
  return s.lexical.search(words, filter, k, has_row);
}

void catch_up_in_background(IndexState& s) {
  std::lock_guard lock(s.catch_up_mu);
  if (s.catch_up_running) return;
  // A thread that ran before has cleared the flag as its last step.
  if (s.catch_up.joinable()) s.catch_up.join();
  s.catch_up_running = true;
  s.catch_up = std::jthread([&s](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable_any wake;
    for (;;) {
      if (stop.stop_requested() || s.readers.closing()) break;
      const auto step = Clock::now() + kCatchUpTime;
      auto lexical = follow_lexical(s, step);
      if (!lexical) break;
      bool filters = true;
      {
        std::shared_lock backend(s.backend_mu);
        if (const auto* tracked = dynamic_cast<const TrackedBackend*>(s.backend.get())) {
          auto followed = follow_filters(s, *tracked, step);
          if (!followed) break;
          filters = *followed;
        }
      }
      if (*lexical && filters) {
        const auto last = Clock::time_point(Clock::duration(s.last_query_ns.load()));
        if (Clock::now() - last > kFollowAfterQuery) break;
        std::unique_lock lock(mu);
        wake.wait_for(lock, stop, kFollowStep, [] { return false; });
      }
    }
    std::lock_guard done(s.catch_up_mu);
    s.catch_up_running = false;
  });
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
                                                                      std::span<const RegistryKeyRow> rows) {
  auto& s = index.state();
  std::vector<const RegistryKeyRow*> dense;
  dense.reserve(rows.size());
  {
    std::shared_lock lock(s.backend_mu);
    for (const auto& r : rows) {
      auto it = s.vector_content.find(r.id);
      if (it != s.vector_content.end() && internal::parse_content_sha(r.content_sha) == it->second && s.backend->contains(r.id))
        dense.push_back(&r);
    }
  }
  std::unordered_set<std::uint64_t> held;
  if (dense.empty()) return held;
  auto reader = s.readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto differ = internal::rows_that_differ(
      reader->get(), "SELECT text FROM units_fts WHERE rowid = ?1", dense.size(),
      [&](std::size_t i) { return stored_unit_id(dense[i]->id); },
      [&](const Stmt& st, std::size_t i) {
        if (st.column_type(0) != SQLITE_TEXT) return false;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 0));
        return common::blake3_hex(std::string_view(text, size)) == dense[i]->content_sha;
      });
  if (!differ) return std::unexpected(std::move(differ.error()));
  for (const RegistryKeyRow* r : dense) held.insert(r->id);
  for (std::size_t i : *differ) held.erase(dense[i]->id);
  return held;
}

namespace {

// Every rowid `select` gives, read in parts of kCatchUpRows by ascending
// rowid, each statement a snapshot of its own: ?1 is the first rowid to
// read, ?2 the part's size, and `bind` binds the rest.
template <class Bind>
std::expected<void, RagError> each_rowid(sqlite3* db, std::string_view select, Bind bind,
                                         const std::function<void(std::int64_t)>& take) {
  auto st = Stmt::prepare(db, select);
  if (!st) return std::unexpected(std::move(st.error()));
  std::int64_t next = INT64_MIN;
  for (;;) {
    st->reset();
    RAG_TRY(st->bind_int64(1, next));
    RAG_TRY(st->bind_int64(2, static_cast<std::int64_t>(internal::kCatchUpRows)));
    RAG_TRY(bind(*st));
    std::size_t n = 0;
    std::int64_t last = next;
    for (;;) {
      auto r = st->step();
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) break;
      last = st->column_int64(0);
      take(last);
      ++n;
    }
    if (n < internal::kCatchUpRows || last == INT64_MAX) return {};
    next = last + 1;
  }
}

}  // namespace

std::expected<std::vector<std::uint64_t>, RagError> units_without_rows(UnifiedIndex& index, Corpus corpus) {
  auto& s = index.state();
  std::unordered_set<std::uint64_t> with_row;
  {
    auto reader = s.registry_readers.acquire();
    if (!reader) return std::unexpected(std::move(reader.error()));
    RAG_TRY(each_rowid(
        reader->get(), "SELECT id FROM units WHERE id >= ?1 ORDER BY id LIMIT ?2",
        [](Stmt&) -> std::expected<void, RagError> { return {}; },
        [&](std::int64_t id) { with_row.insert(loaded_unit_id(id)); }));
  }
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  {
    std::shared_lock lock(s.backend_mu);
    if (const auto* tracked = dynamic_cast<const internal::TrackedBackend*>(s.backend.get()))
      for (std::uint64_t id : tracked->slot_ids())
        if (!with_row.contains(id) && seen.insert(id).second) out.push_back(id);
  }
  auto reader = s.readers.acquire();
  if (!reader) return std::unexpected(std::move(reader.error()));
  RAG_TRY(each_rowid(
      reader->get(), "SELECT rowid FROM units_fts WHERE rowid >= ?1 AND corpus = ?3 ORDER BY rowid LIMIT ?2",
      [&](Stmt& st) { return st.bind_text(3, corpus_name(corpus)); },
      [&](std::int64_t rowid) {
        const std::uint64_t id = loaded_unit_id(rowid);
        if (!with_row.contains(id) && seen.insert(id).second) out.push_back(id);
      }));
  return out;
}

}  // namespace velmora::rag
