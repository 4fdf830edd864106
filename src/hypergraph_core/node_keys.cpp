// The node keys of node_keys.hpp: their tables, their update and lookups.
#include "hypergraph_core/node_keys.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "hypergraph_core/internal/rows.hpp"
#include "hypergraph_core/internal/sqlite_rows.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/blake3.hpp"
#include "velmora_common/ulid.hpp"
#include "velmora_sqlite/statement.hpp"
#include "velmora_sqlite/transaction.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::hypergraph_core {

namespace sqlite = velmora::sqlite;
using internal::storage;
using sqlite::Statement;

namespace {

constexpr const char* kKeysSchema =
    "CREATE TABLE IF NOT EXISTS node_keys (key INTEGER NOT NULL, node INTEGER NOT NULL, PRIMARY KEY (key, node)) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS node_keys_state (rule INTEGER PRIMARY KEY, through INTEGER NOT NULL, through_id TEXT);";

constexpr std::int64_t kNoRow = std::numeric_limits<std::int64_t>::min();
// Rows read a page, as every long read of the store goes (store_query.cpp).
constexpr std::int64_t kPageRows = 4096;
// Keys written a transaction: a few tens of milliseconds of the file's
// write lock, then a turn for other writers.
constexpr std::size_t kKeysPerTransaction = 16384;

// A key of a node, or the mark of a node that does not read, as stored.
enum class Domain : std::uint8_t { key = 'k', unreadable = 'u' };

std::int64_t key_hash(std::uint32_t version, Domain domain, std::string_view workspace, std::string_view kind,
                      std::string_view key) {
  common::Blake3Hasher h;
  const std::uint8_t head[5] = {static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                                static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                                static_cast<std::uint8_t>(domain)};
  h.update(std::span<const std::uint8_t>(head));
  h.update(workspace);
  h.update(std::string_view("\0", 1));
  h.update(kind);
  h.update(std::string_view("\0", 1));
  h.update(key);
  const auto digest = h.finalize();
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

// The rule's kinds as SQL literals (valid kinds hold no quote; doubled anyway).
std::string kinds_in(const NodeKeyRule& rule) {
  std::string in;
  for (const auto& kind : rule.kinds) {
    in += in.empty() ? "'" : ", '";
    for (char c : kind.str()) in += c == '\'' ? std::string("''") : std::string(1, c);
    in += "'";
  }
  return in;
}

// One row of the rule's kinds, read as nodes_by_kind would read it.
struct KeyedRow {
  // Whether any nodes_by_kind selects the row: its workspace text is a
  // workspace id's own form (the query binds that form).
  bool selectable = false;
  std::string workspace;
  std::size_t kind = 0;
  bool unreadable = false;
  std::optional<Node> node;
  std::vector<std::string> keys;
};

bool is_own_form(std::string_view text) {
  auto u = common::ulid_parse(text);
  return u && common::ulid_format(*u) == text;
}

// The row at `s` (kNodeColumns, then anything): its workspace and kind, and
// either its keys or that it does not read or convert.
KeyedRow key_row(const Statement& s, const NodeKeyRule& rule) {
  KeyedRow out;
  const auto workspace = s.text_view(1);
  const auto kind = s.text_view(2);
  if (!workspace || !kind || !is_own_form(*workspace)) return out;
  while (out.kind < rule.kinds.size() && rule.kinds[out.kind].str() != *kind) ++out.kind;
  if (out.kind == rule.kinds.size()) return out;
  out.selectable = true;
  out.workspace = *workspace;
  internal::NodeRow row;
  if (!internal::read_node_row(s, row)) {
    out.unreadable = true;
    return out;
  }
  auto node = internal::node_from_row(row);
  if (!node) {
    out.unreadable = true;
    return out;
  }
  rule.keys(out.kind, node->attrs, out.keys);
  out.node = std::move(*node);
  return out;
}

std::expected<Statement, HypergraphError> prepare(sqlite::Connection& db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  return std::move(*stmt);
}

std::expected<bool, HypergraphError> step(Statement& stmt) {
  auto more = stmt.step();
  if (!more) return std::unexpected(storage(more.error()));
  return *more;
}

#define NK_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

std::expected<bool, HypergraphError> has_key_tables(sqlite::Connection& db) {
  NK_TRY(stmt, prepare(db,
                       "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('node_keys', "
                       "'node_keys_state')"));
  NK_TRY(row, step(*stmt));
  return *row && stmt->column_int64(0) == 2;
}

// Where the rule's keys stand: `through` kNoRow when nothing is keyed, and
// `moved` when the row at `through` no longer holds the id it held (the
// table's rowids were renumbered), so the keys say nothing.
struct State {
  std::int64_t through = kNoRow;
  bool moved = false;
};

std::expected<State, HypergraphError> read_state(sqlite::Connection& db, std::uint32_t version) {
  NK_TRY(stmt, prepare(db, "SELECT through, through_id FROM node_keys_state WHERE rule = ?1"));
  if (auto ok = stmt->bind_int64(1, version); !ok) return std::unexpected(storage(ok.error()));
  NK_TRY(row, step(*stmt));
  if (!*row) return State{};
  State state{.through = stmt->column_int64(0)};
  const auto id = stmt->text(1);
  if (!id) return state;
  NK_TRY(check, prepare(db, "SELECT 1 FROM nodes WHERE rowid = ?1 AND id = ?2"));
  if (auto ok = check->bind_int64(1, state.through); !ok) return std::unexpected(storage(ok.error()));
  if (auto ok = check->bind_text(2, *id); !ok) return std::unexpected(storage(ok.error()));
  NK_TRY(same, step(*check));
  state.moved = !*same;
  return state;
}

std::expected<std::int64_t, HypergraphError> last_rowid(sqlite::Connection& db) {
  NK_TRY(stmt, prepare(db, "SELECT max(rowid) FROM nodes"));
  NK_TRY(row, step(*stmt));
  if (!*row || stmt->column_type(0) != sqlite::Type::integer) return kNoRow;
  return stmt->column_int64(0);
}

std::expected<void, HypergraphError> exec(sqlite::Connection& db, const char* sql) {
  if (auto ok = db.exec(sql); !ok) return std::unexpected(storage(ok.error()));
  return {};
}

// The file's log emptied after a bulk write, for a store in WAL mode (an
// outside writer's choice); nothing to do in the rollback journal.
void checkpoint_after_bulk(sqlite::Connection& db) {
  bool wal = false;
  if (auto mode = Statement::prepare(db, "PRAGMA journal_mode"); mode && mode->step().value_or(false))
    wal = mode->text_is(0, "wal");
  if (wal) (void)sqlite::checkpoint_truncate(db);
}

}  // namespace

std::expected<void, HypergraphError> HypergraphStore::update_node_keys(const NodeKeyRule& rule,
                                                                       std::stop_token stop) const {
  sqlite::Connection& db = impl_->db;
  std::int64_t through = kNoRow, last = kNoRow;
  {
    std::lock_guard lock(impl_->mu);
    NK_TRY(tables, has_key_tables(db));
    if (!*tables) {
      NK_TRY(made, exec(db, kKeysSchema));
    }
    NK_TRY(state, read_state(db, rule.version));
    if (state->moved) {
      // Every rowid the keys name may be another node's now.
      auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::immediate);
      if (!tx) return std::unexpected(storage(tx.error()));
      NK_TRY(cleared, exec(db, "DELETE FROM node_keys; DELETE FROM node_keys_state"));
      if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
      state->through = kNoRow;
    }
    through = state->through;
    NK_TRY(end, last_rowid(db));
    last = *end;
  }
  if (last <= through) return {};

  // Every key of the rows in (through, last], read a page at a time, then
  // written in key order: each transaction then adds to one end of the
  // key table rather than to pages all over it.
  const std::string sql =
      internal::select_sql(std::string(internal::kNodeColumns) + ", rowid",
                           "nodes NOT INDEXED WHERE rowid > ?1 AND rowid <= ?2 AND kind IN (" + kinds_in(rule) +
                               ") ORDER BY rowid LIMIT " + std::to_string(kPageRows));
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;  // (key, node)
  for (std::int64_t after = through;;) {
    if (stop.stop_requested()) return {};
    std::lock_guard lock(impl_->mu);
    NK_TRY(stmt, prepare(db, sql));
    if (auto ok = stmt->bind_int64(1, after); !ok) return std::unexpected(storage(ok.error()));
    if (auto ok = stmt->bind_int64(2, last); !ok) return std::unexpected(storage(ok.error()));
    std::int64_t n = 0;
    for (;; ++n) {
      NK_TRY(more, step(*stmt));
      if (!*more) break;
      after = stmt->column_int64(9);
      const KeyedRow row = key_row(*stmt, rule);
      if (!row.selectable) continue;
      const auto& kind = rule.kinds[row.kind].str();
      if (row.unreadable) keys.emplace_back(key_hash(rule.version, Domain::unreadable, row.workspace, kind, ""), after);
      for (const auto& key : row.keys)
        keys.emplace_back(key_hash(rule.version, Domain::key, row.workspace, kind, key), after);
    }
    if (n < kPageRows) break;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  for (std::size_t from = 0; from < keys.size(); from += kKeysPerTransaction) {
    if (stop.stop_requested()) return {};
    if (from != 0) std::this_thread::sleep_for(sqlite::kTurnGap);
    std::lock_guard lock(impl_->mu);
    auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::immediate);
    if (!tx) return std::unexpected(storage(tx.error()));
    NK_TRY(insert, prepare(db, "INSERT OR IGNORE INTO node_keys (key, node) VALUES (?1, ?2)"));
    for (std::size_t i = from; i < std::min(keys.size(), from + kKeysPerTransaction); ++i) {
      if (auto ok = insert->bind_int64(1, keys[i].first); !ok) return std::unexpected(storage(ok.error()));
      if (auto ok = insert->bind_int64(2, keys[i].second); !ok) return std::unexpected(storage(ok.error()));
      if (auto ok = insert->run(); !ok) return std::unexpected(storage(ok.error()));
      insert->reset();
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
  }

  std::lock_guard lock(impl_->mu);
  auto tx = sqlite::WriteTransaction::begin(db, sqlite::Begin::immediate);
  if (!tx) return std::unexpected(storage(tx.error()));
  // Another update may have gone further meanwhile: never back.
  NK_TRY(state, read_state(db, rule.version));
  if (state->through < last) {
    NK_TRY(record, prepare(db,
                           "INSERT OR REPLACE INTO node_keys_state (rule, through, through_id) "
                           "SELECT ?1, rowid, id FROM nodes WHERE rowid = ?2"));
    if (auto ok = record->bind_int64(1, rule.version); !ok) return std::unexpected(storage(ok.error()));
    if (auto ok = record->bind_int64(2, last); !ok) return std::unexpected(storage(ok.error()));
    if (auto ok = record->run(); !ok) return std::unexpected(storage(ok.error()));
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
  if (keys.size() > kKeysPerTransaction) checkpoint_after_bulk(db);
  return {};
}

namespace {

// One look at the keys in one read transaction: the nodes of each kind
// asked, or none when the keys must be brought up to date first.
std::expected<std::optional<std::vector<KeyedNodes>>, HypergraphError> look_up(sqlite::Connection& db,
                                                                               const NodeKeyRule& rule,
                                                                               const std::string& workspace,
                                                                               std::span<const std::size_t> kinds,
                                                                               std::string_view key) {
  auto tx = sqlite::ReadTransaction::begin(db);
  if (!tx) return std::unexpected(storage(tx.error()));
  NK_TRY(tables, has_key_tables(db));
  if (!*tables) return std::nullopt;
  NK_TRY(state, read_state(db, rule.version));
  if (state->through == kNoRow || state->moved) return std::nullopt;

  // The kind's rows appended since the keys were made, found by the kind
  // index and read here; past kNodeKeyTail of them, the keys catch up first.
  static const std::string tail_sql =
      internal::select_sql(std::string(internal::kNodeColumns) + ", rowid",
                           "nodes WHERE workspace_id = ?1 AND kind = ?2 AND rowid > ?3 ORDER BY rowid LIMIT " +
                               std::to_string(kNodeKeyTail + 1));
  NK_TRY(tail, prepare(db, tail_sql));
  NK_TRY(marked, prepare(db, "SELECT 1 FROM node_keys WHERE key = ?1 AND node <= ?2 LIMIT 1"));
  NK_TRY(keyed, prepare(db, "SELECT node FROM node_keys WHERE key = ?1 AND node <= ?2 ORDER BY node"));
  static const std::string row_sql = internal::select_sql(internal::kNodeColumns, "nodes WHERE rowid = ?1");
  NK_TRY(row_stmt, prepare(db, row_sql));
  auto bind = [](Statement& stmt, int i, auto value) -> std::expected<void, HypergraphError> {
    auto ok = [&] {
      if constexpr (std::is_same_v<decltype(value), std::int64_t>)
        return stmt.bind_int64(i, value);
      else
        return stmt.bind_static_text(i, value);
    }();
    if (!ok) return std::unexpected(storage(ok.error()));
    return {};
  };

  std::vector<KeyedNodes> out(kinds.size());
  for (std::size_t at = 0; at < kinds.size(); ++at) {
    const std::size_t kind = kinds[at];
    const std::string& kind_text = rule.kinds[kind].str();
    KeyedNodes& found = out[at];

    // Keys are 64 bits of a hash: each keyed node is keyed again and kept
    // only when the key is truly its own.
    NK_TRY(b1, bind(*keyed, 1, key_hash(rule.version, Domain::key, workspace, kind_text, key)));
    NK_TRY(b2, bind(*keyed, 2, state->through));
    for (;;) {
      NK_TRY(more, step(*keyed));
      if (!*more) break;
      NK_TRY(b3, bind(*row_stmt, 1, keyed->column_int64(0)));
      NK_TRY(row_found, step(*row_stmt));
      if (*row_found) {
        KeyedRow row = key_row(*row_stmt, rule);
        // A keyed row reads as it did when it was keyed, unless the file was
        // changed behind the append-only rule: say so rather than guess.
        if (!row.selectable || row.unreadable)
          return std::unexpected(HypergraphError::storage("keyed node changed since it was keyed"));
        if (row.kind == kind && row.workspace == workspace &&
            std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end())
          found.nodes.push_back(std::move(*row.node));
      }
      row_stmt->reset();
    }
    keyed->reset();

    NK_TRY(b4, bind(*marked, 1, key_hash(rule.version, Domain::unreadable, workspace, kind_text, "")));
    NK_TRY(b5, bind(*marked, 2, state->through));
    NK_TRY(is_marked, step(*marked));
    found.unreadable = *is_marked;
    marked->reset();

    NK_TRY(b6, bind(*tail, 1, std::string_view(workspace)));
    NK_TRY(b7, bind(*tail, 2, std::string_view(kind_text)));
    NK_TRY(b8, bind(*tail, 3, state->through));
    for (std::size_t n = 0;; ++n) {
      NK_TRY(more, step(*tail));
      if (!*more) break;
      if (n == kNodeKeyTail) return std::nullopt;
      KeyedRow row = key_row(*tail, rule);
      if (row.unreadable) found.unreadable = true;
      if (row.node && std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end())
        found.nodes.push_back(std::move(*row.node));
    }
    tail->reset();
  }
  return out;
}

}  // namespace

std::expected<std::vector<KeyedNodes>, HypergraphError> HypergraphStore::nodes_by_key(
    const NodeKeyRule& rule, WorkspaceId workspace, std::span<const std::size_t> kinds, std::string_view key) const {
  const std::string ws = workspace.to_string();
  // Another writer may append past the tail between an update and the look
  // after it; a third look that still finds too much reports it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      std::lock_guard lock(impl_->mu);
      NK_TRY(found, look_up(impl_->db, rule, ws, kinds, key));
      if (*found) return std::move(**found);
    }
    NK_TRY(updated, update_node_keys(rule));
  }
  return std::unexpected(HypergraphError::storage("node keys fell behind the appends of other writers"));
}

#undef NK_TRY

}  // namespace velmora::hypergraph_core
