/*
 * Serves repeated reads of nodes and edges on a connection whose mutex stays locked from one call
 * to the next. Each read first calls hold(), which joins the current run or starts one, then
 * borrows a prepared statement through kept() and copies the rows out. The rows become records
 * only after that statement is reset. A run ends in a later hold(), in release() or in the
 * destructor, so an idle reader keeps the mutex until one of these happens.
 */
#include "hypergraph_core/store_reader.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "hypergraph_core/internal/rows.hpp"
#include "hypergraph_core/internal/sqlite_rows.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "velmora_sqlite/statement.hpp"
#include "velmora_sqlite/transaction.hpp"

namespace velmora::hypergraph_core {

namespace sqlite = velmora::sqlite;
using internal::storage;
using velmora::sqlite::Statement;

struct StoreReader::Statements {
  std::optional<Statement> node, edges, targets;
};

// Member order matters: members are destroyed in reverse, so a transaction still open here ends
// before the mutex is unlocked.
struct StoreReader::Run {
  std::unique_lock<std::mutex> lock;
  std::optional<sqlite::ReadTransaction> tx;
  std::chrono::steady_clock::time_point since;
  std::size_t reads = 0;
};

namespace {

// The statement kept in `slot`, prepared on the locked connection at its
// first use.
std::expected<Statement*, HypergraphError> kept(std::optional<Statement>& slot, velmora::sqlite::Connection& db,
                                                std::string_view sql) {
  if (!slot) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(storage(stmt.error()));
    // The slot is filled only on success, so a failed prepare leaves it empty and the next read
    // tries again.
    slot.emplace(std::move(*stmt));
  }
  return &*slot;
}

// Resets a kept statement however its read ends, so no read of the file
// stays open between two reads.
struct ResetAfter {
  // Create this before binding, so that a failed bind or step also resets the statement.
  Statement& stmt;
  ~ResetAfter() { stmt.reset(); }
};

}  // namespace

// A run_reads of 0 becomes 1, which gives each read a run of its own.
StoreReader::StoreReader(const HypergraphStore& store, std::size_t run_reads)
    : impl_(*store.impl_),
      kept_(std::make_unique<Statements>()),
      run_(std::make_unique<Run>()),
      run_reads_(std::max<std::size_t>(run_reads, 1)) {}

StoreReader::~StoreReader() {
  // The run must end first: it may own impl_.mu, and locking a std::mutex twice on one thread is
  // undefined behaviour.
  release();
  std::lock_guard lock(impl_.mu);
  kept_.reset();
}

void StoreReader::release() {
  // The transaction ends while the mutex is still held: no other use of the
  // connection may fall inside it.
  run_->tx.reset();
  // unlock() throws on a lock that is not owned; with this check release() can be called when no
  // run is held.
  if (run_->lock.owns_lock()) run_->lock.unlock();
  run_->reads = 0;
}

std::expected<void, HypergraphError> StoreReader::hold() {
  // Read before the mutex is taken, so time spent waiting for it counts towards the run.
  const auto now = std::chrono::steady_clock::now();
  // The limits are checked only when another read arrives. With run_reads_ at 3, reads one to
  // three share a run; the fourth finds reads == 3 and starts a new one.
  if (run_->lock.owns_lock() && (run_->reads >= run_reads_ || now - run_->since >= kReaderRun)) release();
  if (!run_->lock.owns_lock()) {
    run_->lock = std::unique_lock(impl_.mu);
    auto tx = sqlite::ReadTransaction::begin(impl_.db);
    if (!tx) {
      // An owned lock must imply an open transaction. If the lock were kept here, the next hold()
      // would skip begin() and read outside a transaction.
      run_->lock.unlock();
      return std::unexpected(storage(tx.error()));
    }
    run_->tx.emplace(std::move(*tx));
    run_->since = now;
  }
  ++run_->reads;
  return {};
}

std::expected<std::optional<Node>, HypergraphError> StoreReader::get_node(NodeId id) {
  static const std::string kSql = internal::select_sql(internal::kNodeColumns, "nodes WHERE id = ?1");
  // Declared outside the block so the bound text outlives the statement's reset at the block's
  // end.
  const std::string id_text = id.to_string();
  internal::NodeRow row;
  {
    if (auto held = hold(); !held) return std::unexpected(std::move(held.error()));
    auto stmt = kept(kept_->node, impl_.db, kSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    ResetAfter reset{**stmt};
    if (auto ok = (*stmt)->bind_static_text(1, id_text); !ok) return std::unexpected(storage(ok.error()));
    auto found = (*stmt)->step();
    if (!found) return std::unexpected(storage(found.error()));
    // No row is a successful answer with an empty optional, not an error.
    if (!*found) return std::optional<Node>{};
    if (auto ok = internal::read_node_row(**stmt, row); !ok)
      return std::unexpected(HypergraphError::storage(std::move(ok.error())));
  }
  auto node = internal::node_from_row(row);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<Node>(std::move(*node));
}

std::expected<std::vector<Edge>, HypergraphError> StoreReader::edges_from(NodeId source) {
  static const std::string kSql = internal::select_sql(internal::kEdgeColumns, "edges WHERE source = ?1");
  const std::string source_text = source.to_string();
  std::vector<internal::EdgeRow> rows;
  {
    if (auto held = hold(); !held) return std::unexpected(std::move(held.error()));
    auto stmt = kept(kept_->edges, impl_.db, kSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Targets need their own statement because the edge statement is still stepping through its
    // rows while each row's targets are loaded.
    auto targets = kept(kept_->targets, impl_.db, internal::kTargetsSql);
    if (!targets) return std::unexpected(std::move(targets.error()));
    ResetAfter reset{**stmt};
    if (auto ok = (*stmt)->bind_static_text(1, source_text); !ok) return std::unexpected(storage(ok.error()));
    for (;;) {
      auto more = (*stmt)->step();
      if (!more) return std::unexpected(storage(more.error()));
      if (!*more) break;
      auto& row = rows.emplace_back();
      auto id_text = internal::read_edge_row(**stmt, row);
      if (!id_text) return std::unexpected(internal::row_error(**stmt, std::move(id_text.error())));
      auto loaded = internal::read_edge_targets(**targets, *id_text);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      row.targets = std::move(*loaded);
    }
  }
  std::vector<Edge> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto edge = internal::edge_from_row(row);
    // One edge that cannot be converted fails the whole call, and the error carries that row's id.
    if (!edge) return std::unexpected(std::move(edge.error()).with_row_id(row.id_text));
    out.push_back(std::move(*edge));
  }
  return out;
}

}  // namespace velmora::hypergraph_core
