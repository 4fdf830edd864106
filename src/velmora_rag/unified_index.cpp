#include "velmora_rag/unified_index.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "velmora_common/blake3.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_retrieval/turbo_backend.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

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

// A writer's transaction keeps every page it touches in memory instead of
// spilling it to the log before the commit writes it again. Its statement
// journal stays in memory too: past 64 KiB SQLite moves it to a temporary
// file, and every later statement of a batch's transaction then wrote its
// pages there with system calls (a start beside another daemon's authoring
// ran a fifth slower).
constexpr const char* kWriterCache = "PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY";

std::expected<void, RagError> run_on_rowid(Stmt& st, std::int64_t rowid) {
  st.reset();
  RAG_SQL(st.bind_int64(1, rowid));
  auto r = st.run();
  st.reset();
  return internal::rag_result(std::move(r));
}

// The units table and its indexes, then the table of their vectors.
const std::string& schema_script() {
  static const std::string script = std::string(kUnitsSchema) + internal::kVectorRowsSchema;
  return script;
}

}  // namespace

const char* units_schema_sql() { return schema_script().c_str(); }

namespace {

// Whether the registry has the vector rows' table (one opened read only may
// be of an earlier version).
std::expected<bool, RagError> has_vector_rows(Db& registry) {
  auto st = internal::prepare(registry, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'unit_vectors'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(internal::rag_error(row.error()));
  return *row;
}

// The highest seq the registry has given a vector row (AUTOINCREMENT's
// record of it), 0 before the first.
std::expected<std::int64_t, RagError> last_vector_row_numbered(Db& registry) {
  auto st = internal::prepare(registry, "SELECT seq FROM sqlite_sequence WHERE name = 'unit_vectors'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(internal::rag_error(row.error()));
  return *row ? st->column_int64(0) : 0;
}

}  // namespace

UnifiedIndex::UnifiedIndex(std::unique_ptr<IndexState> s) : s_(std::move(s)) {}
UnifiedIndex::UnifiedIndex(UnifiedIndex&&) noexcept = default;
UnifiedIndex& UnifiedIndex::operator=(UnifiedIndex&&) noexcept = default;
UnifiedIndex::~UnifiedIndex() = default;

const std::filesystem::path& UnifiedIndex::root() const { return s_->root; }
std::size_t UnifiedIndex::dim() const { return s_->dim; }
std::uint8_t UnifiedIndex::bit_width() const { return s_->bit_width; }

namespace {

// Why nothing can be made in `dir` (a file created and removed there), or
// none when it can.
std::optional<std::string> unwritable(const std::filesystem::path& dir) {
  std::string name = (dir / ".write-check.XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::system_category().message(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return std::nullopt;
}

// An SQLite URI of `file` opened as a file nobody changes: a read-only open
// of a database in WAL mode otherwise needs its shared-memory file, which a
// folder that cannot be written may not hold.
std::string immutable_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?immutable=1";
}

// A store that does not open names its file, so the start-up error says
// which one to delete ("<path>: file is not a database").
RagError at_file(const std::filesystem::path& file, RagError e) {
  if (e.message().find(file.string()) != std::string::npos) return e;
  RagError named(e.code(), file.string() + ": " + e.message());
  for (const auto& cause : e.causes()) named.caused_by(cause);
  return named;
}

}  // namespace

std::expected<UnifiedIndex, RagError> UnifiedIndex::open(const std::filesystem::path& dir, std::stop_token stop) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(RagError(ec.message() + ": " + dir.string()));

  const auto registry_path = dir / "registry.sqlite";
  // A folder this process cannot write in (a read-only mount, another
  // user's) holds an index that is read as it is: its searches are
  // answered, and every write fails with the reason.
  const auto read_only = unwritable(dir);
  std::unique_ptr<IndexState> s;
  if (read_only) {
    auto readers = internal::reader_options();
    readers.read_only = true;
    readers.uri = true;
    readers.wal_upkeep = false;
    s = std::make_unique<IndexState>(dir, registry_path, immutable_uri(registry_path), readers);
    s->read_only = *read_only;
  } else {
    s = std::make_unique<IndexState>(dir, registry_path, registry_path, internal::reader_options());
  }

  if (read_only) {
    if (!std::filesystem::exists(registry_path, ec))
      return std::unexpected(*internal::read_only_error(*s));
    sqlite::OpenOptions options{.read_only = true, .uri = true};
    auto registry =
        internal::rag_result(internal::Db::open(immutable_uri(registry_path), options), internal::DamageReport::plain);
    if (!registry) return std::unexpected(at_file(registry_path, std::move(registry.error())));
    s->registry = std::move(*registry);
  } else {
    // WAL: another daemon's writes never keep this one from reading the rows
    // (docs/operations.md, "The SQLite files and their journal modes").
    auto options = internal::registry_options();
    options.journal = sqlite::Journal::wal;
    options.setup = std::string(kWriterCache) + ";\n" + schema_script();
    // A file that does not open stops the start, whose error names it.
    auto registry = internal::rag_result(internal::Db::open(registry_path, options), internal::DamageReport::plain);
    if (!registry) return std::unexpected(at_file(registry_path, std::move(registry.error())));
    s->registry = std::move(*registry);
  }

  const auto tvim = dir / "unified.tvim";
  const bool have_vectors = std::filesystem::exists(tvim, ec);

  // The rows of the registry, for the filter values of the vectors and, for
  // the start-up's re-index, what the workspace units' rows say of their
  // texts and model: read while the vectors load, the negative stored ids
  // on the index's own connection and the others on a reader of the pool,
  // each on a thread of its own. Rows that do not read are a damaged file
  // like any other found later: the start goes on, and filtered queries say
  // so.
  struct Half {
    std::expected<internal::UnitFilterTable::Staged, RagError> staged = std::unexpected(RagError("not read"));
    internal::RowsAtOpen at_open;
  };
  Half halves[2];
  const auto dim = static_cast<std::int64_t>(s->dim);
  auto read_half = [&s, &halves, dim, &stop](std::size_t h) {
    auto& half = halves[h];
    try {
      std::string_view last_project;
      std::vector<internal::RowSummary>* last_rows = nullptr;
      auto keep = [&](std::uint64_t id, const internal::Stmt& row) {
        const auto project = row.text_view(2), sha = row.text_view(4), model = row.text_view(5);
        if (!row.text_is(1, "workspace") || !project || !sha || !model) return;
        const auto digest = internal::parse_content_sha(*sha);
        if (!digest) return;
        auto& models = half.at_open.models;
        auto m = std::find(models.begin(), models.end(), *model);
        if (m == models.end()) m = models.insert(m, std::string(*model));
        if (last_rows == nullptr || *project != last_project) {
          auto [it, fresh] = half.at_open.by_project.try_emplace(std::string(*project));
          last_project = it->first;
          last_rows = &it->second;
        }
        last_rows->push_back({id, *digest, static_cast<std::uint32_t>(m - models.begin()),
                              row.integer_is(6, dim) && row.integer_is(7, 1)});
      };
      constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
      constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
      if (h == 0) {
        half.staged = internal::UnitFilterTable::read_rows(s->registry, kMin, -1, keep, stop);
        return;
      }
      auto reader = s->registry_readers.acquire();
      if (!reader) {
        half.staged = std::unexpected(internal::rag_error(reader.error()));
        return;
      }
      half.staged = internal::UnitFilterTable::read_rows(reader->get(), 0, kMax, keep, stop);
    } catch (const std::exception& e) {
      half.staged = std::unexpected(RagError(std::string("reading the registry's rows failed: ") + e.what()));
    }
  };
  std::jthread readers[2];
  bool started[2] = {false, false};
  if (have_vectors) {
    for (std::size_t h = 0; h < 2; ++h) {
      try {
        readers[h] = std::jthread(read_half, h);
        started[h] = true;
      } catch (const std::system_error&) {
        // No thread: read after the vectors, in turn.
      }
    }
  }
  auto read_rows = [&] {
    for (auto& r : readers)
      if (r.joinable()) r.join();
    if (have_vectors)
      for (std::size_t h = 0; h < 2; ++h)
        if (!started[h]) read_half(h);
  };

  if (have_vectors) {
    // Before the load: a save replacing the file meanwhile then shows as
    // another file.
    s->loaded_file = internal::file_identity(tvim);
    auto loaded = retrieval::TurboBackend::load(tvim, s->dim, stop);
    if (!loaded) return std::unexpected(at_file(tvim, RagError(loaded.error().message())));
    s->backend = std::make_unique<internal::TrackedBackend>(std::move(*loaded), s->filters);
    auto record = internal::load_vector_content(dir);
    // A save of another daemon in between: the record may describe its
    // vectors, not those loaded.
    if (internal::file_identity(tvim) == s->loaded_file) {
      s->vector_content = std::move(record.content);
      s->vectors_make = std::move(record.make);
      s->vector_rows.held = record.rows_held;
    }
    s->vectors_at_open = s->backend->len();
  } else {
    s->backend = std::make_unique<internal::TrackedBackend>(
        std::make_unique<retrieval::TurboBackend>(retrieval::kDenseDim, retrieval::kDenseBitWidth), s->filters);
  }

  const auto lexical_dir = dir / internal::kLexicalDirName;
  auto lexical = internal::LexicalIndex::open(lexical_dir);
  if (!lexical) return std::unexpected(at_file(lexical_dir, std::move(lexical.error())));
  s->lexical = std::move(*lexical);

  read_rows();
  if (s->vectors_at_open != 0) {
    std::optional<RagError> failure;
    for (auto& half : halves)
      if (!half.staged && !failure) failure = std::move(half.staged.error());
    if (!failure) {
      for (auto& half : halves) s->filters.keep(*half.staged, *s->backend);
      // One record of the rows: the second half's models after the first's.
      internal::RowsAtOpen at_open = std::move(halves[0].at_open);
      std::vector<std::uint32_t> model_at;
      for (const auto& m : halves[1].at_open.models) {
        auto it = std::find(at_open.models.begin(), at_open.models.end(), m);
        if (it == at_open.models.end()) it = at_open.models.insert(at_open.models.end(), m);
        model_at.push_back(static_cast<std::uint32_t>(it - at_open.models.begin()));
      }
      for (auto& [project, rows] : halves[1].at_open.by_project) {
        auto& into = at_open.by_project[project];
        for (auto& r : rows) {
          r.model = model_at[r.model];
          into.push_back(r);
        }
      }
      auto version = internal::registry_data_version(*s);
      if (version) {
        // Read by stored (signed) id; looked up by unit id.
        for (auto& [_, rows] : at_open.by_project)
          std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        at_open.data_version = *version;
        s->rows_at_open = std::move(at_open);
      }
    }
    if (failure) {
      s->filters_failure = std::move(*failure);
    } else if (s->filters.size() < s->backend->len()) {
      // A vector whose unit has no row (its row deleted after the save, a
      // registry deleted behind the index) is found by nothing: it goes.
      for (std::uint64_t id : s->backend->slot_ids())
        if (!s->filters.contains(id)) {
          (void)s->backend->remove(id);
          s->vector_content.erase(id);
        }
    }
  }

  // The vectors written since unified.tvim was saved (all of them without
  // it, or without its record) are in the registry's vector rows. Rows
  // that do not read now are read by the first query or re-index.
  if (read_only) {
    auto table = has_vector_rows(s->registry);
    s->vector_rows.table = table && *table;
  }
  // A record of rows beyond any this registry ever numbered was saved
  // beside another registry (this one deleted and made anew): its rows are
  // all read.
  if (s->vector_rows.table && s->vector_rows.held > 0) {
    auto numbered = last_vector_row_numbered(s->registry);
    if (!numbered || *numbered < s->vector_rows.held) s->vector_rows.held = 0;
  }
  if (auto followed = internal::follow_vector_rows(*s, stop); !followed && !stop.stop_requested())
    VLOG_WARN(internal::kRagLogTarget, "cannot read the vectors of the registry's rows now",
              log::disp("error", followed.error().message()));
  s->vectors_at_open = s->backend->len();

  return UnifiedIndex(std::move(s));
}

bool same_make(const VectorsMake& a, const VectorsMake& b) {
  if (a.model != b.model || a.check.size() != b.check.size()) return false;
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.check.size(); ++i) {
    dot += double{a.check[i]} * b.check[i];
    aa += double{a.check[i]} * a.check[i];
    bb += double{b.check[i]} * b.check[i];
  }
  if (aa == 0 || bb == 0) return aa == bb;
  const double na = std::sqrt(aa), nb = std::sqrt(bb);
  return dot / (na * nb) >= 0.999 && std::fabs(na - nb) <= 0.01 * std::max(na, nb);
}

MakeCheck adopt_vectors_make(UnifiedIndex& index, VectorsMake now) {
  auto& s = internal::state_of(index);
  std::unique_lock lock(s.backend_mu);
  MakeCheck out;
  if (!s.vectors_make) {
    s.vectors_make = std::move(now);
    return out;
  }
  if (same_make(*s.vectors_make, now)) {
    out.outcome = MakeCheck::Outcome::same;
    return out;
  }
  out.outcome = MakeCheck::Outcome::changed;
  out.before = std::move(s.vectors_make);
  s.vectors_make = std::move(now);
  out.dropped = s.backend->len();
  // A fresh backend rather than a removal per vector; its table goes with it.
  s.filters = internal::UnitFilterTable{};
  s.filters_failure.reset();
  s.backend = std::make_unique<internal::TrackedBackend>(
      std::make_unique<retrieval::TurboBackend>(retrieval::kDenseDim, retrieval::kDenseBitWidth), s.filters);
  s.vector_content = {};
  // What unified.tvim holds is of the other model: it is saved over whatever
  // this start writes, and losing its vectors is no loss.
  s.loaded_file.reset();
  s.vectors_at_open = 0;
  return out;
}

std::size_t vector_count(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  std::shared_lock lock(s.backend_mu);
  return s.backend->len();
}

std::size_t vector_count_at_open(const UnifiedIndex& index) { return internal::state_of(index).vectors_at_open; }

std::optional<std::string> read_only_reason(const UnifiedIndex& index) { return internal::state_of(index).read_only; }

void drop_rows_at_open(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  std::lock_guard lock(s.registry_mu);
  s.rows_at_open.reset();
}

std::expected<UnifiedIndex, RagError> open_unified_index(const std::filesystem::path& base, std::stop_token stop) {
  return UnifiedIndex::open(base / "rag", std::move(stop));
}

std::expected<void, RagError> upsert_unit(UnifiedIndex& index, const Unit& unit) {
  auto& s = internal::state_of(index);
  if (auto refused = internal::read_only_error(s)) return std::unexpected(std::move(*refused));
  std::lock_guard lock(s.registry_mu);
  auto st = internal::prepare(s.registry, internal::upsert_unit_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(internal::bind_unit(*st, unit));
  return internal::rag_result(st->run());
}

std::expected<void, RagError> delete_unit_row(UnifiedIndex& index, std::span<const std::uint64_t> ids) {
  auto& s = internal::state_of(index);
  if (auto refused = internal::read_only_error(s)) return std::unexpected(std::move(*refused));
  for (std::size_t from = 0; from < ids.size(); from += internal::kUnitsPerTransaction) {
    const auto part = ids.subspan(from, std::min(internal::kUnitsPerTransaction, ids.size() - from));
    std::lock_guard lock(s.registry_mu);
    // A unit's vector row goes with its row, in the same transaction.
    auto st = internal::prepare(s.registry, "DELETE FROM units WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    auto vector_st = internal::prepare(s.registry, internal::delete_vector_row_sql());
    if (!vector_st) return std::unexpected(std::move(vector_st.error()));
    RAG_TRY(internal::in_write_transaction(s.registry, [&]() -> std::expected<void, RagError> {
      for (std::uint64_t id : part) {
        RAG_TRY(run_on_rowid(*vector_st, stored_unit_id(id)));
        RAG_TRY(run_on_rowid(*st, stored_unit_id(id)));
      }
      return std::expected<void, RagError>{};
    }));
  }
  return {};
}

std::expected<void, RagError> lexical_delete_unit(UnifiedIndex& index, std::uint64_t id) {
  auto& s = internal::state_of(index);
  std::lock_guard lock(s.writer_mu);
  if (s.writer_closed) return std::unexpected(RagError(RagErrc::closed, internal::kIndexClosed));
  s.queued.push_back({id, std::nullopt});
  return {};
}

std::expected<void, RagError> lexical_upsert_unit(UnifiedIndex& index, std::uint64_t id, const UnitDraft& draft) {
  auto& s = internal::state_of(index);
  std::lock_guard lock(s.writer_mu);
  if (s.writer_closed) return std::unexpected(RagError(RagErrc::closed, internal::kIndexClosed));
  // Replacing the document by its id term removes the old one with it.
  s.queued.push_back({id, draft});
  return {};
}

std::expected<void, RagError> commit_lexical(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  std::lock_guard lock(s.writer_mu);
  if (s.writer_closed) return std::unexpected(RagError(RagErrc::closed, internal::kIndexClosed));
  if (auto refused = internal::read_only_error(s); refused && !s.queued.empty()) {
    s.queued.clear();
    return std::unexpected(std::move(*refused));
  }
  for (std::size_t from = 0; from < s.queued.size();) {
    // Parts of a batch's size, so another daemon's writer waits one part.
    const std::size_t n = std::min(internal::kUnitsPerTransaction, s.queued.size() - from);
    std::vector<internal::LexicalIndex::Change> changes;
    changes.reserve(n);
    for (std::size_t i = from; i < from + n; ++i)
      changes.push_back({s.queued[i].id, s.queued[i].draft ? &*s.queued[i].draft : nullptr});
    if (auto done = s.lexical->write(changes, {}); !done) {
      s.queued.erase(s.queued.begin(), s.queued.begin() + static_cast<std::ptrdiff_t>(from));
      return done;
    }
    from += n;
    if (from < s.queued.size()) std::this_thread::sleep_for(sqlite::kTurnGap);
  }
  s.queued.clear();
  return {};
}

namespace internal {

std::expected<std::size_t, RagError> write_changed_documents(IndexState& s, std::span<const std::uint64_t> gone,
                                                             std::span<const LexicalDoc> docs, const WriterWait& wait) {
  std::lock_guard lock(s.writer_mu);
  if (s.writer_closed) return std::unexpected(RagError(RagErrc::closed, kIndexClosed));

  // Compared on a reader, so a rewrite of unchanged units takes no writer
  // lock and another daemon's writes go on meanwhile.
  std::vector<std::size_t> changed;
  for (std::size_t from = 0; from < docs.size(); from += kUnitsPerTransaction) {
    const auto part = docs.subspan(from, std::min(kUnitsPerTransaction, docs.size() - from));
    std::vector<std::uint64_t> ids;
    ids.reserve(part.size());
    for (const auto& d : part) ids.push_back(d.id);
    auto stored = s.lexical->stored(ids);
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
    RAG_TRY(s.lexical->write(changes, wait));
    // A writer of another daemon woken by the release takes its turn here,
    // instead of finding the lock taken again at once.
    if (next_gone < gone.size() || next_changed < changed.size()) std::this_thread::sleep_for(sqlite::kTurnGap);
  }
  return changed.size();
}

}  // namespace internal

std::expected<std::vector<RegistryKeyRow>, RagError> registry_rows_of_corpus(UnifiedIndex& index, Corpus corpus) {
  auto& s = internal::state_of(index);
  std::lock_guard lock(s.registry_mu);
  auto st = internal::prepare(s.registry, "SELECT native_id, ord, id, content_sha FROM units WHERE corpus = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_SQL(st->bind_text(1, corpus_name(corpus)));
  std::vector<RegistryKeyRow> rows;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(internal::rag_error(r.error()));
    if (!*r) break;
    auto native = internal::text_column(*st, 0);
    auto sha = internal::text_column(*st, 3);
    if (!native || !sha || st->column_type(1) != sqlite::Type::integer || st->column_type(2) != sqlite::Type::integer)
      continue;
    const std::int64_t ord = st->column_int64(1);
    rows.push_back({std::move(*native), ord < 0 || ord > UINT32_MAX ? 0u : static_cast<std::uint32_t>(ord),
                    loaded_unit_id(st->column_int64(2)), std::move(*sha)});
  }
  return rows;
}

std::expected<std::unordered_set<std::uint64_t>, RagError> units_held(UnifiedIndex& index,
                                                                      std::span<const RegistryKeyRow> rows) {
  auto& s = internal::state_of(index);
  // Vectors another daemon wrote since the last look are held as well.
  RAG_TRY(internal::follow_vector_rows(s));
  std::vector<const RegistryKeyRow*> dense;
  dense.reserve(rows.size());
  {
    std::shared_lock lock(s.backend_mu);
    for (const auto& r : rows) {
      const auto* sha = s.vector_content.find(r.id);
      if (sha != nullptr && internal::parse_content_sha(r.content_sha) == *sha && s.backend->contains(r.id))
        dense.push_back(&r);
    }
  }
  std::unordered_set<std::uint64_t> held;
  for (std::size_t from = 0; from < dense.size(); from += internal::kUnitsPerTransaction) {
    const std::size_t n = std::min(internal::kUnitsPerTransaction, dense.size() - from);
    std::vector<std::uint64_t> ids;
    ids.reserve(n);
    for (std::size_t i = from; i < from + n; ++i) ids.push_back(dense[i]->id);
    auto stored = s.lexical->stored(ids);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& doc = (*stored)[i];
      if (doc && internal::parse_content_sha(dense[from + i]->content_sha) == doc->text) held.insert(ids[i]);
    }
  }
  return held;
}

std::expected<std::vector<std::uint64_t>, RagError> units_without_rows(UnifiedIndex& index, Corpus corpus) {
  auto& s = internal::state_of(index);
  auto ids = internal::registry_ids(s);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::unordered_set<std::uint64_t> with_row;
  with_row.reserve(ids->size());
  for (std::int64_t id : *ids) with_row.insert(loaded_unit_id(id));
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  {
    std::shared_lock lock(s.backend_mu);
    for (std::uint64_t id : s.backend->slot_ids())
      if (!with_row.contains(id) && seen.insert(id).second) out.push_back(id);
  }
  auto documents = s.lexical->ids(corpus);
  if (!documents) return std::unexpected(std::move(documents.error()));
  for (std::uint64_t id : *documents)
    if (!with_row.contains(id) && seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace velmora::rag
