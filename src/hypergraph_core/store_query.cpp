// Read side of HypergraphStore. Each list query runs in two phases: under
// the store's mutex the rows (and, for edges, their targets) are copied into
// row images; after the mutex is released the images are converted into
// records. A query returns all its records or one error.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <unordered_map>

#include <sqlite3.h>

#include "hypergraph_core/internal/rows.hpp"
#include "hypergraph_core/internal/sqlite_rows.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/decimal.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_common/ulid.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_sqlite/statement.hpp"
#include "velmora_sqlite/transaction.hpp"

namespace velmora::hypergraph_core {

using internal::edge_from_row;
using internal::EdgeRow;
using internal::load_edge_targets;
using internal::node_from_row;
using internal::parse_i18n;
using internal::read_edge_row;
using internal::read_node_row;
using internal::row_error;
using internal::select_sql;
using internal::take_id;
using internal::take_version;
using internal::IdCell;
using internal::id_cell;
using internal::int64_at;
using internal::kEdgeColumns;
using internal::kNodeColumns;
using internal::NodeRow;
using internal::storage;
using internal::text_at;
using internal::version_cell;
using velmora::sqlite::Statement;

namespace {

using Binds = std::initializer_list<std::string_view>;

// Row images in fixed-size chunks: no copying as the result grows, and each
// chunk is freed as soon as it is converted, so the records can reuse its
// memory. Chunks stay under 64 KiB, the size whose free makes glibc
// consolidate its whole heap.
template <class Row>
class RowChunks {
 public:
  static constexpr std::size_t kChunk = 32 * 1024 / sizeof(Row) > 0 ? 32 * 1024 / sizeof(Row) : 1;
  Row& emplace_back() {
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back().reserve(kChunk);
    ++size_;
    return chunks_.back().emplace_back();
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  std::vector<std::vector<Row>>& chunks() { return chunks_; }
  void append(RowChunks&& more) {
    for (auto& c : more.chunks_) chunks_.push_back(std::move(c));
    size_ += more.size_;
  }

 private:
  std::vector<std::vector<Row>> chunks_;
  std::size_t size_ = 0;
};

// `sql` prepared with the texts bound to ?1, ?2, ...
std::expected<Statement, HypergraphError> prepare_bound(velmora::sqlite::Connection& db, const std::string& sql,
                                                        Binds binds) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  int i = 0;
  for (auto b : binds)
    if (auto ok = stmt->bind_static_text(++i, b); !ok) return std::unexpected(storage(ok.error()));
  return std::move(*stmt);
}

// Phase 1 of a list query: every row read under one lock, `read_row` filling
// each (and whatever else it must read while the lock is held).
template <class Row, class ReadRow>
std::expected<RowChunks<Row>, HypergraphError> select_rows(HypergraphStore::Impl& impl, const std::string& sql,
                                                           Binds binds, ReadRow read_row) {
  std::lock_guard lock(impl.mu);
  auto stmt = prepare_bound(impl.db, sql, binds);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  RowChunks<Row> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(storage(more.error()));
    if (!*more) break;
    if (auto ok = read_row(*stmt, rows.emplace_back()); !ok) return std::unexpected(std::move(ok.error()));
  }
  return rows;
}

// A scan that grows with the store (every node or edge of a kind) goes in
// pages of this many rows in rowid order, which is the order its index gives,
// each page read under its own hold of the mutex. In rollback-journal mode a
// reader's shared lock keeps every other process's append from committing,
// so no read may hold it for long, whatever the number of rows. Rows are
// appended with rising rowids: what is appended between two pages is read
// with the later one.
constexpr std::int64_t kPageRows = 4096;

// Each page is handed to `on_page` (a RowChunks<Row>&&) once read and the
// mutex released; it answers whether to go on, or a failure.
template <class Row, class ReadRow, class OnPage>
std::expected<void, HypergraphError> for_each_page(HypergraphStore::Impl& impl, std::string_view columns,
                                                   std::string_view table_and_where, Binds binds, ReadRow read_row,
                                                   OnPage on_page) {
  const int rowid_column = static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
  const std::string sql = select_sql(std::string(columns) + ", rowid", table_and_where) + " AND rowid > ?" +
                          std::to_string(binds.size() + 1) + " ORDER BY rowid LIMIT " + std::to_string(kPageRows);
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    RowChunks<Row> rows;
    std::int64_t n = 0;
    {
      std::lock_guard lock(impl.mu);
      auto stmt = prepare_bound(impl.db, sql, binds);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto ok = stmt->bind_int64(static_cast<int>(binds.size()) + 1, after); !ok)
        return std::unexpected(storage(ok.error()));
      for (;; ++n) {
        auto more = stmt->step();
        if (!more) return std::unexpected(storage(more.error()));
        if (!*more) break;
        if (auto ok = read_row(*stmt, rows.emplace_back()); !ok) return std::unexpected(std::move(ok.error()));
        auto rowid = int64_at(*stmt, rowid_column, "rowid");
        if (!rowid) return std::unexpected(HypergraphError::storage(std::move(rowid.error())));
        after = *rowid;
      }
    }
    auto go_on = on_page(std::move(rows));
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on || n < kPageRows) return {};
  }
}

template <class Row, class ReadRow>
std::expected<RowChunks<Row>, HypergraphError> select_rows_paged(HypergraphStore::Impl& impl, std::string_view columns,
                                                                 std::string_view table_and_where, Binds binds,
                                                                 ReadRow read_row) {
  RowChunks<Row> all;
  auto done = for_each_page<Row>(impl, columns, table_and_where, binds, read_row,
                                 [&](RowChunks<Row>&& page) -> std::expected<bool, HypergraphError> {
                                   all.append(std::move(page));
                                   return true;
                                 });
  if (!done) return std::unexpected(std::move(done.error()));
  return all;
}


auto node_row_reader() {
  return [](Statement& stmt, NodeRow& row) -> std::expected<void, HypergraphError> {
    if (auto ok = read_node_row(stmt, row); !ok) return std::unexpected(row_error(stmt, std::move(ok.error())));
    return {};
  };
}

// Edge rows bring their targets, read under the same lock.
auto edge_row_reader(HypergraphStore::Impl& impl) {
  return [&impl](Statement& stmt, EdgeRow& row) -> std::expected<void, HypergraphError> {
    auto id_text = read_edge_row(stmt, row);
    if (!id_text) return std::unexpected(row_error(stmt, std::move(id_text.error())));
    auto targets = load_edge_targets(impl.db, *id_text);
    if (!targets) return std::unexpected(std::move(targets.error()));
    row.targets = std::move(*targets);
    return {};
  };
}

std::expected<RowChunks<EdgeRow>, HypergraphError> select_edge_rows(HypergraphStore::Impl& impl, const std::string& sql,
                                                                    Binds binds) {
  return select_rows<EdgeRow>(impl, sql, binds, edge_row_reader(impl));
}

// Phase 2: convert in row order; the first failure ends the query.
template <class Record, class Row, class Convert>
std::expected<std::vector<Record>, HypergraphError> convert_all(RowChunks<Row>& rows, Convert convert) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (auto& chunk : rows.chunks()) {
    for (auto& row : chunk) {
      auto rec = convert(row);
      if (!rec) return std::unexpected(std::move(rec.error()).with_row_id(row.id_text));
      out.push_back(std::move(*rec));
    }
    std::vector<Row>().swap(chunk);
  }
  return out;
}

std::expected<std::vector<Edge>, HypergraphError> edge_query(HypergraphStore::Impl& impl, const std::string& sql,
                                                             Binds binds) {
  auto rows = select_edge_rows(impl, sql, binds);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all<Edge>(*rows, edge_from_row);
}

std::expected<std::uint64_t, HypergraphError> count_query(HypergraphStore::Impl& impl, const char* sql,
                                                          const std::string& workspace) {
  std::lock_guard lock(impl.mu);
  auto stmt = Statement::prepare(impl.db, sql);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  if (auto ok = stmt->bind_static_text(1, workspace); !ok) return std::unexpected(storage(ok.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(storage(row.error()));
  if (!*row) return std::unexpected(HypergraphError::storage("COUNT(*) returned no row"));
  auto n = int64_at(*stmt, 0, "COUNT(*)");
  if (!n) return std::unexpected(HypergraphError::storage(std::move(n.error())));
  return static_cast<std::uint64_t>(*n);
}

std::expected<HypergraphStore::KindCounts, HypergraphError> kind_count_query(HypergraphStore::Impl& impl,
                                                                                const char* sql,
                                                                                const std::string& workspace) {
  std::lock_guard lock(impl.mu);
  auto stmt = Statement::prepare(impl.db, sql);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  if (auto ok = stmt->bind_static_text(1, workspace); !ok) return std::unexpected(storage(ok.error()));
  HypergraphStore::KindCounts out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(storage(more.error()));
    if (!*more) break;
    auto kind = text_at(*stmt, 0, "kind");
    if (!kind) return std::unexpected(HypergraphError::storage(std::move(kind.error())));
    out.emplace_back(std::string(*kind), static_cast<std::uint64_t>(stmt->column_int64(1)));
  }
  return out;
}

// The cell was read from `text`: it is the id's own form when canonical.
bool is_canonical_id(const IdCell& cell, std::string_view text) {
  return !cell.error && velmora::common::ulid_is_canonical(text);
}

// Every conversion node_from_row makes but parsing the attributes; kind and
// workspace are left out, as the query bound both and matched them byte for
// byte.
std::expected<void, HypergraphError> converts_but_attrs(const NodeRow& r) {
  if (r.i18n != "{}") {
    if (auto i18n = parse_i18n(r.i18n); !i18n) return std::unexpected(std::move(i18n.error()));
  }
  if (auto id = take_id<NodeId>(r.id); !id) return std::unexpected(std::move(id.error()));
  if (auto v = take_version(r.schema_version); !v) return std::unexpected(std::move(v.error()));
  if (auto by = take_id<PrincipalId>(r.created_by); !by) return std::unexpected(std::move(by.error()));
  return {};
}

std::expected<void, HypergraphError> edge_converts_but_attrs(const EdgeRow& r) {
  if (auto id = take_id<EdgeId>(r.id); !id) return std::unexpected(std::move(id.error()));
  if (auto ws = take_id<WorkspaceId>(r.workspace_id); !ws) return std::unexpected(std::move(ws.error()));
  if (auto kind = SchemaKind::make(std::string(r.kind)); !kind) return std::unexpected(std::move(kind.error()));
  if (auto v = take_version(r.schema_version); !v) return std::unexpected(std::move(v.error()));
  if (auto source = take_id<NodeId>(r.source); !source) return std::unexpected(std::move(source.error()));
  if (auto by = take_id<PrincipalId>(r.created_by); !by) return std::unexpected(std::move(by.error()));
  return {};
}

// One optional '+', then one or more ASCII digits (leading zeros allowed),
// at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto v = velmora::common::parse_decimal_u64(s);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::expected<SchemaVersion, HypergraphError> parse_schema_version(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(HypergraphError::storage("invalid schema_version: " + std::string(text)));
  };
  auto dot = text.find('.');
  if (dot == std::string_view::npos || dot + 1 == text.size()) return invalid();
  auto major = parse_u32(text.substr(0, dot));
  auto minor = parse_u32(text.substr(dot + 1));
  if (!major || !minor) return invalid();
  return SchemaVersion{*major, *minor};
}

std::expected<std::optional<Node>, HypergraphError> HypergraphStore::get_node(NodeId id) const {
  std::string id_text = id.to_string();
  std::optional<NodeRow> row;
  {
    std::lock_guard lock(impl_->mu);
    auto stmt = Statement::prepare(impl_->db, select_sql(kNodeColumns, "nodes WHERE id = ?1"));
    if (!stmt) return std::unexpected(storage(stmt.error()));
    if (auto ok = stmt->bind_static_text(1, id_text); !ok) return std::unexpected(storage(ok.error()));
    auto found = stmt->step();
    // Only "no such row" is absent: a busy or failing database must never
    // read as a missing node.
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::optional<Node>{};
    row.emplace();
    if (auto ok = read_node_row(*stmt, *row); !ok)
      return std::unexpected(HypergraphError::storage(std::move(ok.error())));
  }
  auto node = node_from_row(*row);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<Node>(std::move(*node));
}

std::expected<std::vector<Node>, HypergraphError> HypergraphStore::nodes_by_kind(WorkspaceId workspace,
                                                                                 const SchemaKind& kind) const {
  std::string ws = workspace.to_string();
  auto rows = select_rows_paged<NodeRow>(*impl_, kNodeColumns, "nodes WHERE workspace_id = ?1 AND kind = ?2",
                                         {ws, kind.str()}, node_row_reader());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all<Node>(*rows, node_from_row);
}

std::expected<void, HypergraphError> HypergraphStore::visit_nodes_by_kind(
    WorkspaceId workspace, const SchemaKind& kind, const std::function<bool(std::span<const Node>)>& visit) const {
  std::string ws = workspace.to_string();
  return for_each_page<NodeRow>(*impl_, kNodeColumns, "nodes WHERE workspace_id = ?1 AND kind = ?2", {ws, kind.str()},
                                node_row_reader(),
                                [&](RowChunks<NodeRow>&& page) -> std::expected<bool, HypergraphError> {
                                  auto nodes = convert_all<Node>(page, node_from_row);
                                  if (!nodes) return std::unexpected(std::move(nodes.error()));
                                  return visit(*nodes);
                                });
}

std::expected<void, HypergraphError> HypergraphStore::visit_node_keys(
    WorkspaceId workspace, const std::function<bool(const NodeKey&)>& visit) const {
  const std::string ws = workspace.to_string();
  // The table in rowid order, as it lies on disk: the workspace index would
  // cost a lookup in the table for every row.
  constexpr const char* kSql =
      "SELECT rowid, id, kind FROM nodes WHERE rowid > ?1 AND +workspace_id = ?2 ORDER BY rowid LIMIT 4096";
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    std::lock_guard lock(impl_->mu);
    auto stmt = Statement::prepare(impl_->db, kSql);
    if (!stmt) return std::unexpected(storage(stmt.error()));
    if (auto ok = stmt->bind_int64(1, after); !ok) return std::unexpected(storage(ok.error()));
    if (auto ok = stmt->bind_static_text(2, ws); !ok) return std::unexpected(storage(ok.error()));
    std::int64_t n = 0;
    for (;; ++n) {
      auto more = stmt->step();
      if (!more) return std::unexpected(storage(more.error()));
      if (!*more) break;
      after = stmt->column_int64(0);
      const auto id = stmt->text_view(1), kind = stmt->text_view(2);
      if (!visit(NodeKey{id.value_or(""), kind.value_or("")})) return {};
    }
    if (n < kPageRows) return {};
  }
}

std::expected<std::vector<Node>, HypergraphError> HypergraphStore::nodes_by_ids(std::span<const NodeId> ids) const {
  constexpr std::size_t kPerStatement = 256;
  std::vector<Node> out;
  out.reserve(ids.size());
  for (std::size_t from = 0; from < ids.size(); from += kPerStatement) {
    const auto part = ids.subspan(from, std::min(kPerStatement, ids.size() - from));
    std::vector<std::string> texts;
    texts.reserve(part.size());
    for (const NodeId& id : part) texts.push_back(id.to_string());
    std::string where = "nodes WHERE id IN (";
    for (std::size_t i = 0; i < texts.size(); ++i) where += (i == 0 ? "?" : ",?") + std::to_string(i + 1);
    where += ")";
    RowChunks<NodeRow> rows;
    {
      std::lock_guard lock(impl_->mu);
      auto stmt = Statement::prepare(impl_->db, select_sql(kNodeColumns, where));
      if (!stmt) return std::unexpected(storage(stmt.error()));
      for (std::size_t i = 0; i < texts.size(); ++i)
        if (auto ok = stmt->bind_static_text(static_cast<int>(i + 1), texts[i]); !ok)
          return std::unexpected(storage(ok.error()));
      const auto read_row = node_row_reader();
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(storage(more.error()));
        if (!*more) break;
        if (auto ok = read_row(*stmt, rows.emplace_back()); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    auto nodes = convert_all<Node>(rows, node_from_row);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (auto& n : *nodes) out.push_back(std::move(n));
  }
  return out;
}

std::expected<std::vector<Edge>, HypergraphError> HypergraphStore::edges_by_kind(WorkspaceId workspace,
                                                                                 const SchemaKind& kind) const {
  std::string ws = workspace.to_string();
  auto rows = select_rows_paged<EdgeRow>(*impl_, kEdgeColumns, "edges WHERE workspace_id = ?1 AND kind = ?2",
                                         {ws, kind.str()}, edge_row_reader(*impl_));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all<Edge>(*rows, edge_from_row);
}

std::expected<std::vector<Edge>, HypergraphError> HypergraphStore::edges_from(NodeId source) const {
  std::string s = source.to_string();
  return edge_query(*impl_, select_sql(kEdgeColumns, "edges WHERE source = ?1"), {s});
}

std::expected<std::vector<Edge>, HypergraphError> HypergraphStore::edges_to(NodeId target) const {
  std::string t = target.to_string();
  return edge_query(
      *impl_, select_sql(kEdgeColumns, "edges WHERE id IN (SELECT edge_id FROM edge_targets WHERE target_id = ?1)"),
      {t});
}

std::expected<std::uint64_t, HypergraphError> HypergraphStore::count_nodes(WorkspaceId workspace) const {
  return count_query(*impl_, "SELECT COUNT(*) FROM nodes WHERE workspace_id = ?1", workspace.to_string());
}

std::expected<std::uint64_t, HypergraphError> HypergraphStore::count_edges(WorkspaceId workspace) const {
  return count_query(*impl_, "SELECT COUNT(*) FROM edges WHERE workspace_id = ?1", workspace.to_string());
}


std::expected<HypergraphStore::KindCounts, HypergraphError> HypergraphStore::count_nodes_by_kind(
    WorkspaceId workspace) const {
  return kind_count_query(*impl_,
                          "SELECT kind, COUNT(*) FROM nodes WHERE workspace_id = ?1 GROUP BY kind ORDER BY kind",
                          workspace.to_string());
}

std::expected<HypergraphStore::KindCounts, HypergraphError> HypergraphStore::count_edges_by_kind(
    WorkspaceId workspace) const {
  return kind_count_query(*impl_,
                          "SELECT kind, COUNT(*) FROM edges WHERE workspace_id = ?1 GROUP BY kind ORDER BY kind",
                          workspace.to_string());
}

std::expected<HypergraphStore::ChangeStamp, HypergraphError> HypergraphStore::change_stamp() const {
  std::lock_guard lock(impl_->mu);
  auto stmt = Statement::prepare(impl_->db, "PRAGMA data_version");
  if (!stmt) return std::unexpected(storage(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(storage(row.error()));
  if (!*row) return std::unexpected(HypergraphError::storage("PRAGMA data_version returned no row"));
  return ChangeStamp{impl_->serial, stmt->column_int64(0), sqlite3_total_changes64(impl_->db.raw())};
}

std::expected<void, HypergraphError> HypergraphStore::visit_node_texts_by_kind(
    WorkspaceId workspace, const SchemaKind& kind, const std::function<bool(const NodeText&)>& visit) const {
  const std::string ws = workspace.to_string();
  bool converts = true;
  auto done = for_each_page<NodeRow>(
      *impl_, kNodeColumns, "nodes WHERE workspace_id = ?1 AND kind = ?2", {ws, kind.str()}, node_row_reader(),
      [&](RowChunks<NodeRow>&& page) -> std::expected<bool, HypergraphError> {
        for (auto& chunk : page.chunks()) {
          for (const NodeRow& row : chunk) {
            if (!converts_but_attrs(row)) {
              converts = false;
              return false;
            }
            if (!visit(NodeText{NodeId::from_u128(row.id.value), is_canonical_id(row.id, row.id_text), row.attrs}))
              return false;
          }
        }
        return true;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  if (converts) return {};
  // The error of the whole read, which may be another row's.
  auto nodes = nodes_by_kind(workspace, kind);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return std::unexpected(HypergraphError::storage("nodes of kind " + kind.str() + " changed while they were read"));
}

namespace {

// The nodes of `kinds` under `workspace` with rowids in (after, last], page
// by page as for_each_page reads them, each row checked as it is read and
// only its id and attributes kept for `visit`, called with no lock held.
// Ends early, with no error, when `visit` says so or `stop` is set.
std::expected<void, HypergraphError> scan_node_texts(
    HypergraphStore::Impl& impl, const std::string& workspace, std::span<const SchemaKind> kinds, std::int64_t after,
    std::int64_t last, const std::atomic<bool>& stop,
    const std::function<bool(std::size_t, const HypergraphStore::NodeText&)>& visit) {
  // The kinds as SQL literals: valid kinds hold no quote, doubled anyway.
  std::string in;
  for (const auto& kind : kinds) {
    in += in.empty() ? "'" : ", '";
    for (char c : kind.str()) in += c == '\'' ? std::string("''") : std::string(1, c);
    in += "'";
  }
  // The table in rowid order, not the kind index: each page is one run over
  // the table's pages rather than a lookup per row.
  const std::string sql = select_sql(std::string(kNodeColumns) + ", rowid",
                                     "nodes NOT INDEXED WHERE workspace_id = ?1 AND kind IN (" + in +
                                         ") AND rowid > ?2 AND rowid <= ?3 ORDER BY rowid LIMIT " +
                                         std::to_string(kPageRows));
  struct Kept {
    u128 id;
    bool canonical;
    std::size_t kind, attrs_at, attrs_len;
  };
  std::vector<Kept> page;
  std::string attrs;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return {};
    page.clear();
    attrs.clear();
    std::int64_t n = 0;
    {
      std::lock_guard lock(impl.mu);
      auto stmt = prepare_bound(impl.db, sql, {workspace});
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto ok = stmt->bind_int64(2, after); !ok) return std::unexpected(storage(ok.error()));
      if (auto ok = stmt->bind_int64(3, last); !ok) return std::unexpected(storage(ok.error()));
      for (;; ++n) {
        auto more = stmt->step();
        if (!more) return std::unexpected(storage(more.error()));
        if (!*more) break;
        // Each column read once, as read_node_row reads it.
        static constexpr std::pair<int, const char*> kTexts[] = {
            {0, "id"}, {1, "workspace_id"}, {2, "kind"}, {3, "schema_version"}, {4, "attrs"},
            {5, "i18n"}, {6, "content_hash"}, {8, "created_by"}};
        std::string_view col[9];
        for (auto [i, name] : kTexts) {
          auto t = text_at(*stmt, i, name);
          if (!t) return std::unexpected(row_error(*stmt, std::move(t.error())));
          col[i] = *t;
        }
        if (auto t = int64_at(*stmt, 7, "created_at"); !t) return std::unexpected(row_error(*stmt, std::move(t.error())));
        after = stmt->column_int64(9);
        NodeRow row;  // only the cells conversion checks
        row.id = id_cell(col[0]);
        row.schema_version = version_cell(col[3]);
        row.i18n = col[5];
        row.created_by = id_cell(col[8]);
        if (auto ok = converts_but_attrs(row); !ok)
          return std::unexpected(std::move(ok.error()).with_row_id(std::string(col[0])));
        std::size_t k = 0;
        while (k < kinds.size() && kinds[k].str() != col[2]) ++k;
        if (k == kinds.size()) continue;
        page.push_back({row.id.value, is_canonical_id(row.id, col[0]), k, attrs.size(), col[4].size()});
        attrs += col[4];
      }
    }
    for (const Kept& r : page)
      if (!visit(r.kind, HypergraphStore::NodeText{NodeId::from_u128(r.id), r.canonical,
                                                   std::string_view(attrs).substr(r.attrs_at, r.attrs_len)}))
        return {};
    if (n < kPageRows) return {};
  }
}

// Below this many rows a part, a scan is not split.
constexpr std::int64_t kRowsPerPart = 1 << 14;

// The bounds of up to `parts` runs of `table`'s rowids of about equal
// length, each run (bounds[i], bounds[i + 1]]: the first from the start, the
// last to the end, so what is appended meanwhile is read as a paged read
// reads it. One run when the table is small or the store is not in a file;
// `file` is set to the store's file.
std::expected<std::vector<std::int64_t>, HypergraphError> part_bounds(HypergraphStore::Impl& impl, const char* table,
                                                                      std::size_t parts, std::string& file) {
  std::vector<std::int64_t> bounds{std::numeric_limits<std::int64_t>::min()};
  if (parts > 1) {
    std::lock_guard lock(impl.mu);
    if (const char* name = sqlite3_db_filename(impl.db.raw(), "main")) file = name;
    // Two subqueries, so each is one step down the table's tree: min and
    // max in one SELECT read every row.
    auto stmt = Statement::prepare(
        impl.db, std::string("SELECT (SELECT min(rowid) FROM ") + table + "), (SELECT max(rowid) FROM " + table + ")");
    if (!stmt) return std::unexpected(storage(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(storage(row.error()));
    if (*row && stmt->column_type(0) == velmora::sqlite::Type::integer && !file.empty()) {
      const std::int64_t lo = stmt->column_int64(0), hi = stmt->column_int64(1);
      const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(parts), (hi - lo) / kRowsPerPart + 1);
      for (std::int64_t i = 1; i < n; ++i) bounds.push_back(lo - 1 + (hi - lo + 1) * i / n);
    }
  }
  bounds.push_back(std::numeric_limits<std::int64_t>::max());
  return bounds;
}

// Runs run(impl, part) for every part of `bounds`, each but the first on a
// connection of its own to `file` in a thread of its own; the failure of
// the part earliest in rowid order, if any.
std::expected<void, HypergraphError> run_parts(
    HypergraphStore::Impl& main, const std::string& file, std::size_t parts, std::atomic<bool>& stop,
    const std::function<std::expected<void, HypergraphError>(HypergraphStore::Impl&, std::size_t)>& run) {
  std::vector<std::future<std::expected<void, HypergraphError>>> others;
  for (std::size_t part = 1; part < parts; ++part) {
    others.push_back(std::async(std::launch::async, [&, part]() -> std::expected<void, HypergraphError> {
      // A scan in rowid order needs no more than the path down the table
      // and the page it is on: a small cache, so each part does not fill
      // new memory with pages read once.
      auto db = velmora::sqlite::Connection::open(
          file, {.uri = true, .journal = velmora::sqlite::Journal::as_found, .setup = "PRAGMA cache_size = -256"});
      if (!db) {
        stop = true;
        return std::unexpected(storage(db.error()));
      }
      HypergraphStore::Impl impl(std::move(*db));
      return run(impl, part);
    }));
  }
  std::vector<std::expected<void, HypergraphError>> results;
  results.push_back(run(main, 0));
  for (auto& f : others) results.push_back(f.get());
  for (auto& r : results)
    if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

std::expected<void, HypergraphError> HypergraphStore::visit_node_texts_of_kinds(
    WorkspaceId workspace, std::span<const SchemaKind> kinds,
    const std::function<bool(std::size_t, const NodeText&)>& visit) const {
  return visit_node_texts_of_kinds(workspace, kinds, 1,
                                   [&](std::size_t, std::size_t kind, const NodeText& n) { return visit(kind, n); });
}

std::expected<void, HypergraphError> HypergraphStore::visit_node_texts_of_kinds(
    WorkspaceId workspace, std::span<const SchemaKind> kinds, std::size_t parts,
    const std::function<bool(std::size_t, std::size_t, const NodeText&)>& visit) const {
  if (kinds.empty()) return {};
  const std::string ws = workspace.to_string();
  std::string file;
  auto bounds = part_bounds(*impl_, "nodes", parts, file);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  std::atomic<bool> stop{false};
  auto run = [&](Impl& impl, std::size_t part) -> std::expected<void, HypergraphError> {
    auto done = scan_node_texts(impl, ws, kinds, (*bounds)[part], (*bounds)[part + 1], stop,
                                [&](std::size_t kind, const NodeText& n) {
                                  if (visit(part, kind, n)) return true;
                                  stop = true;
                                  return false;
                                });
    if (!done) stop = true;
    return done;
  };
  return run_parts(*impl_, file, bounds->size() - 1, stop, run);
}

namespace {

// One page of edges under `workspace` (as stored, or any) and `kind`, with
// their targets: one statement, not one per edge.
struct EdgePage {
  RowChunks<EdgeRow> rows;
  std::vector<std::int64_t> rowids;
  std::vector<std::vector<std::string>> target_texts;  // per row, in target_index order
  std::int64_t last_rowid = 0;
  std::int64_t count = 0;
};

std::expected<EdgePage, HypergraphError> read_edge_page(HypergraphStore::Impl& impl, std::optional<std::string_view> workspace,
                                                        std::string_view kind, std::int64_t after,
                                                        std::int64_t last = std::numeric_limits<std::int64_t>::max()) {
  // A page of edges, each joined with its targets. Under one workspace the
  // kind index finds them; under every workspace the table is read in rowid
  // order (one run over its pages, for the kinds that fill much of it).
  auto page_sql = [](bool by_workspace) {
    return "SELECT e.*, t.target_id FROM (SELECT " + std::string(kEdgeColumns) + ", rowid AS r FROM edges " +
           (by_workspace ? "WHERE workspace_id = ?1 AND " : "NOT INDEXED WHERE ") +
           "kind = ?2 AND rowid > ?3 AND rowid <= ?4 ORDER BY rowid LIMIT " + std::to_string(kPageRows) +
           ") e LEFT JOIN edge_targets t ON t.edge_id = e.id ORDER BY e.r, t.target_index";
  };
  static const std::string kByWorkspace = page_sql(true), kAnyWorkspace = page_sql(false);
  EdgePage page;
  std::lock_guard lock(impl.mu);
  auto stmt = Statement::prepare(impl.db, workspace ? kByWorkspace : kAnyWorkspace);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  if (workspace) {
    if (auto ok = stmt->bind_static_text(1, *workspace); !ok) return std::unexpected(storage(ok.error()));
  }
  if (auto ok = stmt->bind_static_text(2, kind); !ok) return std::unexpected(storage(ok.error()));
  if (auto ok = stmt->bind_int64(3, after); !ok) return std::unexpected(storage(ok.error()));
  if (auto ok = stmt->bind_int64(4, last); !ok) return std::unexpected(storage(ok.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(storage(more.error()));
    if (!*more) break;
    const std::int64_t rowid = stmt->column_int64(9);
    if (page.count == 0 || rowid != page.last_rowid) {
      EdgeRow& row = page.rows.emplace_back();
      if (auto id = read_edge_row(*stmt, row); !id) return std::unexpected(row_error(*stmt, std::move(id.error())));
      page.last_rowid = rowid;
      page.rowids.push_back(rowid);
      page.target_texts.emplace_back();
      ++page.count;
    }
    if (stmt->column_type(10) == velmora::sqlite::Type::null) continue;  // an edge without targets
    auto target = text_at(*stmt, 10, "target_id");
    if (!target) return std::unexpected(HypergraphError::storage(std::move(target.error())));
    page.target_texts.back().emplace_back(*target);
  }
  return page;
}

}  // namespace

namespace {

// The edges of `kind` under one stored workspace text, page by page. At the
// first edge that does not convert the visit ends, with `bad` holding that
// edge's own conversion error.
std::expected<void, HypergraphError> visit_edge_pages(
    HypergraphStore::Impl& impl, std::optional<std::string_view> workspace, const SchemaKind& kind,
    const std::function<bool(const HypergraphStore::EdgeText&)>& visit, std::optional<HypergraphError>& bad,
    std::int64_t after = std::numeric_limits<std::int64_t>::min(),
    std::int64_t last = std::numeric_limits<std::int64_t>::max(), const std::atomic<bool>* stop = nullptr) {
  std::vector<NodeId> targets;
  std::vector<std::string_view> texts;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return {};
    auto page = read_edge_page(impl, workspace, kind.str(), after, last);
    if (!page) return std::unexpected(std::move(page.error()));
    std::size_t i = 0;
    for (auto& chunk : page->rows.chunks()) {
      for (EdgeRow& row : chunk) {
        const std::int64_t rowid = page->rowids[i];
        const auto& target_texts = page->target_texts[i++];
        targets.clear();
        texts.clear();
        auto converts = edge_converts_but_attrs(row);
        for (const std::string& t : target_texts) {
          if (!converts) break;
          auto id = NodeId::parse(t);
          if (!id) converts = std::unexpected(HypergraphError::invalid_ulid(id.error()));
          if (!converts) break;
          targets.push_back(*id);
          texts.push_back(t);
        }
        if (!converts) {
          bad = std::move(converts.error()).with_row_id(row.id_text);
          return {};
        }
        if (!visit(HypergraphStore::EdgeText{rowid, row.id_text, NodeId::from_u128(row.source.value), row.source_text,
                                             targets, texts, row.attrs}))
          return {};
      }
    }
    if (page->count < kPageRows) return {};
    after = page->last_rowid;
  }
}

}  // namespace

std::expected<void, HypergraphError> HypergraphStore::visit_edge_texts_by_kind(
    WorkspaceId workspace, const SchemaKind& kind, const std::function<bool(const EdgeText&)>& visit) const {
  const std::string ws = workspace.to_string();
  std::optional<HypergraphError> bad;
  auto done = visit_edge_pages(*impl_, ws, kind, visit, bad);
  if (done && !bad) return {};
  // The error of the whole read, which edges_by_kind meets in its own order
  // (a row, then its targets): it may be another row's.
  auto edges = edges_by_kind(workspace, kind);
  if (!edges) return std::unexpected(std::move(edges.error()));
  return std::unexpected(HypergraphError::storage("edges of kind " + kind.str() + " changed while they were read"));
}

std::expected<void, HypergraphError> HypergraphStore::visit_edge_texts_of_kind(
    const SchemaKind& kind, const std::function<bool(const EdgeText&)>& visit) const {
  return visit_edge_texts_of_kind(kind, 1, [&](std::size_t, const EdgeText& e) { return visit(e); });
}

std::expected<void, HypergraphError> HypergraphStore::visit_edge_texts_of_kind(
    const SchemaKind& kind, std::size_t parts, const std::function<bool(std::size_t, const EdgeText&)>& visit) const {
  std::string file;
  auto bounds = part_bounds(*impl_, "edges", parts, file);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  std::atomic<bool> stop{false};
  auto run = [&](Impl& impl, std::size_t part) -> std::expected<void, HypergraphError> {
    std::optional<HypergraphError> bad;
    auto done = visit_edge_pages(
        impl, std::nullopt, kind,
        [&](const EdgeText& e) {
          if (visit(part, e)) return true;
          stop = true;
          return false;
        },
        bad, (*bounds)[part], (*bounds)[part + 1], &stop);
    if (!done || bad) stop = true;
    if (!done) return done;
    if (bad) return std::unexpected(std::move(*bad));
    return {};
  };
  return run_parts(*impl_, file, bounds->size() - 1, stop, run);
}

namespace {

// A column's stored text when it is TEXT, whatever its bytes.
std::string_view stored_text(const Statement& s, int i) { return s.text_view(i).value_or(std::string_view()); }

// The rows of `table` with rowids in (after, last], page by page in rowid
// order, each handed to `on_row(stmt)` while its page's statement holds the
// connection. The columns are `columns`, then the rowid.
std::expected<void, HypergraphError> scan_rows(HypergraphStore::Impl& impl, std::string_view columns,
                                               std::string_view table, std::string_view filter, std::int64_t after,
                                               std::int64_t last, const std::atomic<bool>& stop,
                                               const std::function<bool(const Statement&)>& on_row) {
  const int rowid_column = static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
  const std::string sql =
      select_sql(std::string(columns) + ", rowid", std::string(table) + " NOT INDEXED WHERE " + std::string(filter) +
                                                       "rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT " +
                                                       std::to_string(kPageRows));
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return {};
    std::lock_guard lock(impl.mu);
    auto stmt = Statement::prepare(impl.db, sql);
    if (!stmt) return std::unexpected(storage(stmt.error()));
    if (auto ok = stmt->bind_int64(1, after); !ok) return std::unexpected(storage(ok.error()));
    if (auto ok = stmt->bind_int64(2, last); !ok) return std::unexpected(storage(ok.error()));
    std::int64_t n = 0;
    for (;; ++n) {
      auto more = stmt->step();
      if (!more) return std::unexpected(storage(more.error()));
      if (!*more) break;
      after = stmt->column_int64(rowid_column);
      if (!on_row(*stmt)) return {};
    }
    if (n < kPageRows) return {};
  }
}

}  // namespace

std::expected<void, HypergraphError> HypergraphStore::visit_edge_rows(
    std::optional<WorkspaceId> workspace, std::span<const SchemaKind> kinds, std::size_t parts,
    const std::function<bool(std::size_t, const EdgeRowText&)>& visit) const {
  // The kinds and the workspace as SQL literals, compared as edges_by_kind's
  // bound texts are (valid kinds and ULID texts hold no quote, doubled anyway).
  auto literal = [](std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  std::string filter;
  if (workspace) filter += "workspace_id = " + literal(workspace->to_string()) + " AND ";
  if (!kinds.empty()) {
    filter += "kind IN (";
    for (std::size_t k = 0; k < kinds.size(); ++k) filter += (k ? ", " : "") + literal(kinds[k].str());
    filter += ") AND ";
  }
  std::string file;
  auto bounds = part_bounds(*impl_, "edges", parts, file);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  std::atomic<bool> stop{false};
  auto run = [&](Impl& impl, std::size_t part) -> std::expected<void, HypergraphError> {
    // Texts already found valid: a table holds few kinds, versions,
    // workspaces and writers, so most rows need no parsing of those.
    struct Seen {
      std::vector<std::string> texts;
      bool has(std::string_view t) const { return std::find(texts.begin(), texts.end(), t) != texts.end(); }
      void add(std::string_view t) {
        if (texts.size() < 16) texts.emplace_back(t);
      }
    } kinds, versions, workspaces, writers;
    auto valid_ulid = [](Seen& seen, std::string_view t) {
      if (seen.has(t)) return true;
      if (!velmora::common::ulid_parse(t)) return false;
      seen.add(t);
      return true;
    };
    // The checks of read_edge_row (each column's storage class, UTF-8),
    // then those of edge_from_row but for the attributes, without copying.
    auto converts = [&](const Statement& stmt, EdgeRowText& e) {
      std::optional<std::string_view> col[9];
      for (int i : {0, 1, 2, 3, 4, 5, 6, 8}) {
        col[i] = stmt.text_view(i);
        if (!col[i] || !velmora::common::is_valid_utf8(*col[i])) return false;
      }
      if (stmt.column_type(7) != velmora::sqlite::Type::integer) return false;
      const IdCell id = id_cell(*col[0]), source = id_cell(*col[4]);
      if (id.error || !valid_ulid(workspaces, *col[1])) return false;
      if (!kinds.has(*col[2])) {
        if (!SchemaKind::make(std::string(*col[2]))) return false;
        kinds.add(*col[2]);
      }
      if (!versions.has(*col[3])) {
        if (!parse_schema_version(*col[3])) return false;
        versions.add(*col[3]);
      }
      if (source.error || !valid_ulid(writers, *col[8])) return false;
      e.id_value = id.value;
      e.source_id = NodeId::from_u128(source.value);
      return true;
    };
    auto done = scan_rows(impl, kEdgeColumns, "edges", filter, (*bounds)[part], (*bounds)[part + 1], stop,
                          [&](const Statement& stmt) {
                            EdgeRowText e;
                            e.rowid = stmt.column_int64(9);
                            e.id = stored_text(stmt, 0);
                            e.workspace = stored_text(stmt, 1);
                            e.kind = stored_text(stmt, 2);
                            e.source = stored_text(stmt, 4);
                            e.attrs = stored_text(stmt, 5);
                            e.converts = converts(stmt, e);
                            if (visit(part, e)) return true;
                            stop = true;
                            return false;
                          });
    if (!done) stop = true;
    return done;
  };
  return run_parts(*impl_, file, bounds->size() - 1, stop, run);
}

std::expected<void, HypergraphError> HypergraphStore::visit_edge_target_rows(
    std::size_t parts, const std::function<bool(std::size_t, const EdgeTargetRowText&)>& visit) const {
  std::string file;
  auto bounds = part_bounds(*impl_, "edge_targets", parts, file);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  std::atomic<bool> stop{false};
  auto run = [&](Impl& impl, std::size_t part) -> std::expected<void, HypergraphError> {
    auto done = scan_rows(impl, "edge_id, target_id, target_index", "edge_targets", "", (*bounds)[part],
                          (*bounds)[part + 1], stop, [&](const Statement& stmt) {
                            EdgeTargetRowText t;
                            t.edge_id = stored_text(stmt, 0);
                            if (auto target = text_at(stmt, 1, "target_id")) t.target_id = *target;
                            if (stmt.column_type(2) == velmora::sqlite::Type::integer)
                              t.target_index = stmt.column_int64(2);
                            if (visit(part, t)) return true;
                            stop = true;
                            return false;
                          });
    if (!done) stop = true;
    return done;
  };
  return run_parts(*impl_, file, bounds->size() - 1, stop, run);
}

}  // namespace velmora::hypergraph_core
