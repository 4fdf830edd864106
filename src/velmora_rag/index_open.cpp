// UnifiedIndex::open, in the order it runs: the folder (read only or
// writable), the registry, its rows read beside the load of the vectors,
// the full text, then the vectors reconciled with the rows, the orphans
// taken out, and the vector rows written since the save read.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "velmora_common/log.hpp"
#include "velmora_rag/internal/index_probe.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::rag {

using internal::IndexState;

namespace {

// A writer's transaction keeps every page it touches in memory instead of
// spilling it to the log before the commit writes it again. Its statement
// journal stays in memory too: past 64 KiB SQLite moves it to a temporary
// file, and every later statement of a batch's transaction then wrote its
// pages there with system calls (a start beside another daemon's authoring
// ran a fifth slower).
constexpr const char* kWriterCache = "PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY";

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

// The state of an index in `dir`, created with its missing parents. A
// folder this process cannot write in (a read-only mount, another user's)
// holds an index that is read as it is: its searches are answered, and
// every write fails with the reason.
std::expected<std::unique_ptr<IndexState>, RagError> open_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(RagError(ec.message() + ": " + dir.string()));
  const auto registry_path = dir / "registry.sqlite";
  auto read_only = unwritable(dir);
  if (!read_only)
    return std::make_unique<IndexState>(dir, registry_path, registry_path, internal::reader_options(), std::nullopt);
  auto readers = internal::reader_options();
  readers.read_only = true;
  readers.uri = true;
  readers.wal_upkeep = false;
  return std::make_unique<IndexState>(dir, registry_path, immutable_uri(registry_path), readers, std::move(read_only));
}

// registry.sqlite: read as it is in a read-only folder (where it must
// exist), else opened in WAL mode with the schema script run (another
// daemon's writes then never keep this one from reading the rows:
// docs/operations.md, "The SQLite files and their journal modes"). A file
// that does not open stops the start, whose error names it.
std::expected<void, RagError> open_registry(IndexState& s) {
  const auto& path = s.registry_path();
  std::expected<internal::Db, RagError> registry = std::unexpected(RagError("not opened"));
  if (s.read_only()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(*s.read_only_error());
    sqlite::OpenOptions options{.read_only = true, .uri = true};
    registry = internal::rag_result(internal::Db::open(immutable_uri(path), options), internal::DamageReport::plain);
  } else {
    auto options = internal::registry_options();
    options.journal = sqlite::Journal::wal;
    options.setup = std::string(kWriterCache) + ";\n" + units_schema_sql();
    registry = internal::rag_result(internal::Db::open(path, options), internal::DamageReport::plain);
  }
  if (!registry) return std::unexpected(at_file(path, std::move(registry.error())));
  s.with_registry([&](internal::RegistryConn& r) { r.db = std::move(*registry); });
  return {};
}

// The registry's rows, read while the vectors load, for the filter values
// of the vectors and, for the start-up's re-index, what the workspace
// units' rows say of their texts and model: the negative stored ids on the
// index's own connection and the others on a reader of the pool, each on a
// thread of its own (in turn after the load when no thread starts). Rows
// that do not read are a damaged file like any other found later: the
// start goes on, and filtered queries say so.
class RegistryRowReads {
 public:
  struct Half {
    std::expected<internal::UnitFilterTable::Staged, RagError> staged = std::unexpected(RagError("not read"));
    internal::RowsAtOpen at_open;
  };

  RegistryRowReads(IndexState& s, std::stop_token stop) : s_(s), stop_(std::move(stop)) {
    for (std::size_t h = 0; h < 2; ++h) {
      try {
        threads_[h] = std::jthread([this, h] { read(h); });
        started_[h] = true;
      } catch (const std::system_error&) {
        // No thread: read after the vectors, in turn.
      }
    }
  }
  RegistryRowReads(const RegistryRowReads&) = delete;
  RegistryRowReads& operator=(const RegistryRowReads&) = delete;
  // An open that fails before finish() waits for the threads only.
  ~RegistryRowReads() = default;

  // Both halves, once read.
  std::span<Half> finish() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (std::size_t h = 0; h < 2; ++h)
      if (!started_[h]) {
        started_[h] = true;
        read(h);
      }
    return halves_;
  }

 private:
  void read(std::size_t h) {
    auto& half = halves_[h];
    try {
      std::string_view last_project;
      std::vector<internal::RowSummary>* last_rows = nullptr;
      const auto dim = static_cast<std::int64_t>(s_.dim());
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
        // Nothing else uses the connection while the index opens.
        half.staged = s_.with_registry([&](internal::RegistryConn& r) {
          return internal::UnitFilterTable::read_rows(r.db, kMin, -1, keep, stop_);
        });
        return;
      }
      auto reader = s_.readers().acquire();
      if (!reader) {
        half.staged = std::unexpected(internal::rag_error(reader.error()));
        return;
      }
      half.staged = internal::UnitFilterTable::read_rows(reader->get(), 0, kMax, keep, stop_);
    } catch (const std::exception& e) {
      half.staged = std::unexpected(RagError(std::string("reading the registry's rows failed: ") + e.what()));
    }
  }

  IndexState& s_;
  std::stop_token stop_;
  Half halves_[2];
  std::jthread threads_[2];
  bool started_[2] = {false, false};
};

// unified.tvim when it exists (with the record of its vectors' texts, when
// no save replaced the file meanwhile), else an empty backend.
std::expected<void, RagError> load_vectors(IndexState& s, bool have_vectors, std::stop_token stop) {
  if (!have_vectors) {
    s.write_dense([](internal::DenseStores& d) { d.start_empty(); });
    return {};
  }
  const auto tvim = s.root() / internal::kVectorFile;
  // Before the load: a save replacing the file meanwhile then shows as
  // another file.
  const auto before = internal::file_identity(tvim);
  auto loaded = retrieval::TurboBackend::load(tvim, s.dim(), stop);
  if (!loaded) return std::unexpected(at_file(tvim, RagError(loaded.error().message())));
  auto record = internal::load_vector_content(s.root());
  // A save of another daemon in between: the record may describe its
  // vectors, not those loaded.
  const bool record_fits = internal::file_identity(tvim) == before;
  if (record_fits) s.set_rows_held(record.rows_held);
  s.write_dense([&](internal::DenseStores& d) {
    d.loaded_file = before;
    d.backend = std::make_unique<internal::TrackedBackend>(std::move(*loaded), d.filters);
    if (record_fits) {
      d.vector_content = std::move(record.content);
      d.vectors_make = std::move(record.make);
    }
    d.vectors_at_open = d.backend->len();
  });
  return {};
}

std::expected<void, RagError> open_full_text(IndexState& s, internal::LexicalIndex::Probe* probe) {
  const auto dir = s.root() / internal::kLexicalDirName;
  auto lexical = internal::LexicalIndex::open(dir, probe);
  if (!lexical) return std::unexpected(at_file(dir, std::move(lexical.error())));
  s.set_lexical(std::move(*lexical));
  return {};
}

// One record of the rows read at the open: the second half's models after
// the first's, each project's rows by unit id.
internal::RowsAtOpen merge_rows(std::span<RegistryRowReads::Half> halves) {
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
  // Read by stored (signed) id; looked up by unit id.
  for (auto& [_, rows] : at_open.by_project)
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return at_open;
}

// The loaded vectors get the filter values of their rows, and the rows are
// kept for the re-index with the registry's data version; rows that did not
// read leave every filtered query failing with their error. False then.
bool reconcile(IndexState& s, std::span<RegistryRowReads::Half> halves) {
  for (auto& half : halves)
    if (!half.staged) {
      s.write_dense([&](internal::DenseStores& d) { d.filters_failure = std::move(half.staged.error()); });
      return false;
    }
  s.write_dense([&](internal::DenseStores& d) {
    for (auto& half : halves) d.filters.keep(*half.staged, *d.backend);
  });
  auto at_open = merge_rows(halves);
  s.with_registry([&](internal::RegistryConn& r) {
    if (auto version = internal::registry_data_version(r.db)) {
      at_open.data_version = *version;
      r.rows_at_open = std::move(at_open);
    }
  });
  return true;
}

// A vector whose unit has no row (its row deleted after the save, a
// registry deleted behind the index) is found by nothing: it goes.
void remove_orphans(IndexState& s) {
  s.write_dense([](internal::DenseStores& d) {
    if (d.filters.size() >= d.backend->len()) return;
    for (std::uint64_t id : d.backend->slot_ids())
      if (!d.filters.contains(id)) d.remove(id);
  });
}

// Whether the registry has the vector rows' table (one opened read only may
// be of an earlier version).
std::expected<bool, RagError> has_vector_rows(internal::Db& registry) {
  auto st = internal::prepare(registry, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'unit_vectors'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(internal::rag_error(row.error()));
  return *row;
}

// The highest seq the registry has given a vector row (AUTOINCREMENT's
// record of it), 0 before the first.
std::expected<std::int64_t, RagError> last_vector_row_numbered(internal::Db& registry) {
  auto st = internal::prepare(registry, "SELECT seq FROM sqlite_sequence WHERE name = 'unit_vectors'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(internal::rag_error(row.error()));
  return *row ? st->column_int64(0) : 0;
}

// The vectors written since unified.tvim was saved (all of them without
// it, or without its record) are in the registry's vector rows. Rows that
// do not read now are read by the first query or re-index.
void read_rows_since_save(IndexState& s, std::stop_token stop) {
  const bool table = !s.read_only() || s.with_registry([](internal::RegistryConn& r) {
    auto has = has_vector_rows(r.db);
    return has && *has;
  });
  s.following_rows([&](internal::RowsFollowed& f) { f.table = table; });
  // A record of rows beyond any this registry ever numbered was saved
  // beside another registry (this one deleted and made anew): its rows are
  // all read.
  if (table && s.rows_held() > 0) {
    auto numbered = s.with_registry([](internal::RegistryConn& r) { return last_vector_row_numbered(r.db); });
    if (!numbered || *numbered < s.rows_held()) s.set_rows_held(0);
  }
  if (auto followed = internal::follow_vector_rows(s, stop); !followed && !stop.stop_requested())
    VLOG_WARN(internal::kRagLogTarget, "cannot read the vectors of the registry's rows now",
              log::disp("error", followed.error().message()));
  s.write_dense([](internal::DenseStores& d) { d.vectors_at_open = d.backend->len(); });
}

}  // namespace

std::expected<UnifiedIndex, RagError> UnifiedIndex::open(const std::filesystem::path& dir, std::stop_token stop,
                                                         internal::IndexProbe* probe) {
  auto s = open_folder(dir);
  if (!s) return std::unexpected(std::move(s.error()));
  auto& state = **s;
  RAG_TRY(open_registry(state));
  std::error_code ec;
  const bool have_vectors = std::filesystem::exists(dir / internal::kVectorFile, ec);
  std::optional<RegistryRowReads> rows;
  if (have_vectors) rows.emplace(state, stop);
  RAG_TRY(load_vectors(state, have_vectors, stop));
  RAG_TRY(open_full_text(state, probe));
  if (rows) {
    auto halves = rows->finish();
    const bool loaded = state.read_dense([](const internal::DenseStores& d) { return d.vectors_at_open != 0; });
    if (loaded && reconcile(state, halves)) remove_orphans(state);
  }
  read_rows_since_save(state, stop);
  if (probe != nullptr) probe->opened(state);
  return UnifiedIndex(std::move(*s));
}

}  // namespace velmora::rag
