#include "velmora_rag/workspace_reindex.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "velmora_common/log.hpp"
#include "velmora_rag/internal/batch_write.hpp"
#include "velmora_rag/internal/index_state.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/internal/vector_rows.hpp"
#include "velmora_rag/workspace_drafts.hpp"
#include "velmora_sqlite/wal_upkeep.hpp"

namespace velmora::rag {

namespace hc = hypergraph_core;

namespace {

template <class T>
const T* find_by_id(const std::vector<T>& sorted, std::uint64_t id) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id, [](const T& t, std::uint64_t v) { return t.id < v; });
  return it != sorted.end() && it->id == id ? &*it : nullptr;
}

bool sorted_contains(const std::vector<std::uint64_t>& sorted, std::uint64_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// A unit whose node may be gone from its store: its registry row's kind and
// node.
struct StaleCandidate {
  std::uint64_t id = 0;
  hc::NodeId node;
  std::string kind;
};

// One part of units to take out, whole, under the full-text writer lock:
// their vectors, their documents in one commit, then their rows (so no
// reader meets a document without its row). `pick` chooses, under the lock,
// which of the part's ids go: the check that they may is made there, so no
// write of another daemon slips in between.
std::expected<std::size_t, RagError> remove_part(
    UnifiedIndex& index, std::span<const std::uint64_t> part, const internal::WriterWait& wait,
    const std::function<std::expected<std::vector<std::uint64_t>, RagError>(std::span<const std::uint64_t>)>& pick) {
  auto& s = internal::state_of(index);
  return s.with_full_text_queue([&](internal::FullTextQueue& queue) -> std::expected<std::size_t, RagError> {
    if (queue.closed) return std::unexpected(RagError(RagErrc::closed, internal::kIndexClosed));
    auto writer = s.lexical().writer(wait);
    if (!writer) return std::unexpected(std::move(writer.error()));
    auto going = pick(part);
    if (!going) return std::unexpected(std::move(going.error()));
    if (going->empty()) return 0;
    s.write_dense([&](internal::DenseStores& d) {
      for (std::uint64_t id : *going) d.remove(id);
    });
    std::vector<internal::LexicalIndex::Change> gone;
    gone.reserve(going->size());
    for (std::uint64_t id : *going) gone.push_back({id, nullptr});
    RAG_TRY(writer->apply(gone));
    RAG_TRY(delete_unit_row(index, *going));
    return going->size();
  });
}

// remove_part over `ids` in parts of kUnitsPerTransaction, leaving another
// daemon's writer its turn between them; a stop between parts ends it with
// kBatchStopped. The number of units taken out.
std::expected<std::size_t, RagError> remove_in_parts(
    UnifiedIndex& index, std::span<const std::uint64_t> ids, const internal::WriterWait& wait,
    const std::function<std::expected<std::vector<std::uint64_t>, RagError>(std::span<const std::uint64_t>)>& pick) {
  std::size_t removed = 0;
  for (std::size_t from = 0; from < ids.size(); from += internal::kUnitsPerTransaction) {
    if (from > 0) {
      if (wait.stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kBatchStopped));
      std::this_thread::sleep_for(sqlite::kTurnGap);
    }
    auto n =
        remove_part(index, ids.subspan(from, std::min(internal::kUnitsPerTransaction, ids.size() - from)), wait, pick);
    if (!n) return std::unexpected(std::move(n.error()));
    removed += *n;
  }
  return removed;
}

}  // namespace

std::expected<ReindexCounts, RagError> reindex_workspace_units(UnifiedIndex& index, ml::Embedder& embedder,
                                                               hc::WorkspaceId workspace,
                                                               const hc::HypergraphStore& store, std::stop_token stop,
                                                               ReindexProgress* progress) {
  ReindexProgress unreported;
  ReindexProgress& told = progress != nullptr ? *progress : unreported;
  auto& s = internal::state_of(index);
  if (auto refused = s.read_only_error()) return std::unexpected(std::move(*refused));
  // Vectors another daemon wrote since the open: their units are whole.
  if (auto followed = internal::follow_vector_rows(s, stop); !followed)
    return std::unexpected(stop.stop_requested() ? RagError(RagErrc::stopped, kBatchStopped)
                                                 : std::move(followed.error()));
  const std::string project = workspace.to_string();
  const std::string model = embedder.model_id();
  constexpr std::size_t kKinds = std::size(kIndexableNodeKinds);
  auto kind_at = [](std::string_view kind) {
    std::size_t k = 0;
    while (k < kKinds && kind != kIndexableNodeKinds[k]) ++k;
    return k;
  };
  std::optional<hc::HypergraphError> unread[kKinds];  // a row whose id does not read leaves its kind out
  auto stopped = [] { return std::unexpected(RagError(RagErrc::stopped, kBatchStopped)); };

  // Every node's unit id, sorted, read from the store on a thread of its own
  // while the index's documents and rows are read here.
  struct Key {
    std::uint64_t unit = 0;
    hc::NodeId node;
    std::uint8_t kind = 0;
    bool odd = false;  // stored under another text than the id's own
  };
  std::vector<Key> keys;
  std::optional<RagError> keys_failure;
  auto read_keys = [&] {
    try {
      auto looked = store.visit_node_keys(workspace, [&](const hc::HypergraphStore::NodeKey& row) {
        const std::size_t k = kind_at(row.kind);
        if (k == kKinds || unread[k]) return !stop.stop_requested();
        auto id = hc::NodeId::parse(row.id);
        if (!id) {
          unread[k] = hc::HypergraphError::invalid_ulid(id.error()).with_row_id(std::string(row.id));
        } else if (row.id[0] > '7' || std::any_of(row.id.begin(), row.id.end(), [](char c) { return c >= 'a'; })) {
          // Not the id's own text: its unit is named by that text.
          keys.push_back(
              {unit_id(Corpus::Workspace, row.kind, id->to_string(), 0), *id, static_cast<std::uint8_t>(k), true});
        } else {
          keys.push_back({unit_id(Corpus::Workspace, row.kind, row.id, 0), *id, static_cast<std::uint8_t>(k), false});
        }
        return !stop.stop_requested();
      });
      if (!looked) {
        keys_failure.emplace(looked.error().message());
        return;
      }
      std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.unit < b.unit; });
    } catch (const std::exception& e) {
      keys_failure.emplace(std::string("reading the workspace's node ids failed: ") + e.what());
    }
  };
  std::jthread keys_thread;
  try {
    keys_thread = std::jthread(read_keys);
  } catch (const std::system_error&) {
    read_keys();  // no thread: in turn
  }

  // What the index holds of the workspace: its documents first, then its
  // rows, so a document seen has its row among those read (rows are written
  // before their documents and deleted after).
  auto documents = s.lexical().documents_of_project(project, stop);
  auto rows = documents ? internal::take_project_rows(s, project, stop)
                        : std::expected<internal::ProjectRows, RagError>(std::unexpected(documents.error()));
  if (keys_thread.joinable()) keys_thread.join();
  if (stop.stop_requested()) return stopped();
  if (!documents) return std::unexpected(std::move(documents.error()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (keys_failure) return std::unexpected(std::move(*keys_failure));

  // A unit keeps its vector when its row holds this model and the text the
  // vector was recorded as embedded from. A workspace node's text never
  // changes (the store is append-only), so a row, vector and document of
  // one text are that node's unit whole; nothing of the node is read.
  // Called in the dense section.
  auto vector_kept = [&](const internal::DenseStores& dense, std::uint64_t id, const internal::RowSummary* row) {
    if (row == nullptr || !row->shape_ok || rows->models[row->model] != model) return false;
    const auto* sha = dense.vector_content.find(id);
    return sha != nullptr && *sha == row->sha;
  };

  // The nodes whose units the index lacks in part, by kind, each kind's in
  // the order of their stored unit ids (the order the stores are written
  // in).
  struct Pending {
    std::uint64_t unit = 0;
    hc::NodeId node;
    bool odd = false;
  };
  std::vector<Pending> pending[kKinds];
  ReindexCounts counts;
  std::vector<std::uint64_t> key_units;  // sorted
  key_units.reserve(keys.size());
  // One pass over the keys, the rows and the documents in the order of the
  // ids.
  s.read_dense([&](const internal::DenseStores& dense) {
    std::size_t r = 0, d = 0;
    for (const auto& key : keys) {
      key_units.push_back(key.unit);
      while (r < rows->rows.size() && rows->rows[r].id < key.unit) ++r;
      while (d < documents->size() && (*documents)[d].id < key.unit) ++d;
      const auto* row = r < rows->rows.size() && rows->rows[r].id == key.unit ? &rows->rows[r] : nullptr;
      const bool whole = vector_kept(dense, key.unit, row) && d < documents->size() && (*documents)[d].id == key.unit &&
                         (*documents)[d].text == row->sha;
      if (whole)
        ++counts.units;
      else
        pending[key.kind].push_back({key.unit, key.node, key.odd});  // its node decides what it lacks
    }
  });
  told.nodes = keys.size();
  told.pending = keys.size() - counts.units;
  keys = {};

  // What the index holds of the workspace that no node read stands behind.
  // A document without a row (an earlier version's write cut short, a
  // registry deleted behind the index) is found by nothing a query keeps,
  // and goes. A row (with its document and vector) is a unit whose node may
  // be gone: a store replaced behind the daemon by another copy, a rag/
  // copied from another root. It goes only when its node is not in the
  // store as read after the row was, checked under the writer lock as it
  // goes; a node another daemon appended since (its unit written after it)
  // is there then.
  std::vector<std::uint64_t> rowless;
  std::vector<StaleCandidate> candidates;
  {
    std::vector<std::uint64_t> maybe_rowless, unkeyed;
    for (const auto& row : rows->rows)
      if (!sorted_contains(key_units, row.id)) unkeyed.push_back(row.id);
    std::size_t r = 0;
    for (const auto& doc : *documents) {
      while (r < rows->rows.size() && rows->rows[r].id < doc.id) ++r;
      if (r == rows->rows.size() || rows->rows[r].id != doc.id) maybe_rowless.push_back(doc.id);
    }
    documents = {};
    auto without = internal::ids_without_rows(s, maybe_rowless);
    if (!without) return std::unexpected(std::move(without.error()));
    rowless = std::move(*without);
    // Documents whose row came after the rows were read.
    for (std::uint64_t id : maybe_rowless)
      if (!sorted_contains(key_units, id) && !std::binary_search(rowless.begin(), rowless.end(), id))
        unkeyed.push_back(id);
    std::sort(unkeyed.begin(), unkeyed.end());
    unkeyed.erase(std::unique(unkeyed.begin(), unkeyed.end()), unkeyed.end());
    auto identities = internal::row_identities(s, unkeyed, stop);
    if (!identities) return stop.stop_requested() ? stopped() : std::unexpected(std::move(identities.error()));
    for (auto& row : *identities) {
      // Only units of this workspace's nodes of the kinds indexed here; a
      // row of any other shape is not this start's to judge.
      auto node = hc::NodeId::parse(row.native_id);
      if (row.corpus != corpus_name(Corpus::Workspace) || row.project != project || kind_at(row.kind) == kKinds ||
          !node || node->to_string() != row.native_id ||
          unit_id(Corpus::Workspace, row.kind, row.native_id, 0) != row.id)
        continue;
      candidates.push_back({row.id, *node, std::move(row.kind)});
    }
  }
  std::sort(rowless.begin(), rowless.end());
  key_units = {};

  const internal::WriterWait wait{stop, true};
  if (!rowless.empty()) {
    auto gone = remove_in_parts(index, rowless, wait, [&](std::span<const std::uint64_t> part) {
      // A row written meanwhile keeps its document.
      return internal::ids_without_rows(s, part);
    });
    if (!gone) return std::unexpected(std::move(gone.error()));
  }
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end(), [](const StaleCandidate& a, const StaleCandidate& b) {
      return stored_unit_id(a.id) < stored_unit_id(b.id);
    });
    std::vector<std::uint64_t> ids;
    ids.reserve(candidates.size());
    for (const auto& c : candidates) ids.push_back(c.id);
    std::size_t next = 0;  // candidates[next] is the first of the part picked
    auto gone = remove_in_parts(
        index, ids, wait,
        [&](std::span<const std::uint64_t> part) -> std::expected<std::vector<std::uint64_t>, RagError> {
          const auto these = std::span<const StaleCandidate>(candidates).subspan(next, part.size());
          next += part.size();
          std::vector<hc::NodeId> nodes;
          nodes.reserve(these.size());
          for (const auto& c : these) nodes.push_back(c.node);
          auto found = store.nodes_by_ids(nodes);
          // A node row that does not read is there all the same: keep the part.
          if (!found) return std::vector<std::uint64_t>{};
          std::set<std::pair<std::string, std::string>> present;
          for (const auto& n : *found)
            if (n.workspace_id == workspace) present.emplace(n.id.to_string(), n.kind.str());
          std::vector<std::uint64_t> out;
          for (const auto& c : these)
            if (!present.contains({c.node.to_string(), c.kind})) out.push_back(c.id);
          return out;
        });
    if (!gone) return std::unexpected(std::move(gone.error()));
    counts.removed = *gone;
  }
  candidates = {};

  // The nodes whose units the index lacks in part: read, converted and
  // written a part at a time in the order of the stored unit ids, so a start
  // holds one part's nodes and texts however large the workspace.
  std::vector<Pending> all;
  std::vector<std::uint8_t> kind_of;
  {
    std::size_t n = 0;
    for (const auto& p : pending) n += p.size();
    all.reserve(n);
    std::vector<std::pair<std::uint64_t, std::uint8_t>> order;
    order.reserve(n);
    for (std::size_t k = 0; k < kKinds; ++k) {
      for (const auto& p : pending[k]) order.emplace_back(p.unit, static_cast<std::uint8_t>(k));
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return stored_unit_id(a.first) < stored_unit_id(b.first); });
    // Each kind's list is by unit id: find each entry's node there.
    for (auto& p : pending)
      std::sort(p.begin(), p.end(), [](const Pending& a, const Pending& b) { return a.unit < b.unit; });
    kind_of.reserve(n);
    for (const auto& [unit, k] : order) {
      const auto& list = pending[k];
      auto it = std::lower_bound(list.begin(), list.end(), unit,
                                 [](const Pending& p, std::uint64_t u) { return p.unit < u; });
      all.push_back(*it);
      kind_of.push_back(k);
    }
    for (auto& p : pending) p = {};
  }
  auto leave_out = [&](std::size_t k, const hc::HypergraphError& e) {
    // One row that does not read (written by another program) leaves the
    // rest of its kind out; the others are indexed all the same.
    VLOG_WARN(internal::kRagLogTarget, "re-index left out a kind whose nodes do not read",
              log::disp("workspace", project), log::disp("kind", kIndexableNodeKinds[k]), log::disp("node", e.row_id()),
              log::disp("error", e.message()));
  };
  for (std::size_t k = 0; k < kKinds; ++k)
    if (unread[k]) leave_out(k, *unread[k]);

  bool wrote = false;
  // Drafts of `nodes`, written as one batch: a unit whose row holds its
  // text and whose vector was embedded from it keeps its vector.
  auto write_nodes = [&](std::span<const hc::Node> nodes) -> std::expected<void, RagError> {
    UnitBatch batch;
    batch.keep_waiting_for_writer = true;
    for (const auto& node : nodes) {
      const std::size_t k = kind_at(node.kind.str());
      if (node.workspace_id != workspace || k == kKinds || unread[k]) continue;
      auto draft = workspace_unit_drafts(workspace, node);
      if (!draft) continue;
      ++counts.units;
      const std::uint64_t id = unit_id(*draft);
      const auto* row = find_by_id(rows->rows, id);
      const auto sha = internal::parse_content_sha(draft->content_sha);
      bool kept = sha && row && row->sha == *sha;
      if (kept) kept = s.read_dense([&](const internal::DenseStores& dense) { return vector_kept(dense, id, row); });
      ++(kept ? counts.written : counts.embedded);
      batch.units.push_back({id, std::move(*draft), !kept});
    }
    if (batch.units.empty()) return {};
    if (wrote) std::this_thread::sleep_for(sqlite::kTurnGap);
    auto written = internal::write_batch(index, embedder, batch, stop);
    if (!written) return std::unexpected(std::move(written.error()));
    wrote = *written;
    told.written += batch.units.size();
    return {};
  };
  for (std::size_t from = 0; from < all.size(); from += internal::kUnitsPerTransaction) {
    if (stop.stop_requested()) return stopped();
    const std::size_t end = std::min(all.size(), from + internal::kUnitsPerTransaction);
    std::expected<std::vector<hc::Node>, hc::HypergraphError> nodes = std::vector<hc::Node>{};
    for (;;) {
      std::vector<hc::NodeId> ids;
      ids.reserve(end - from);
      for (std::size_t i = from; i < end; ++i)
        if (!unread[kind_of[i]] && !all[i].odd) ids.push_back(all[i].node);
      if (ids.empty()) break;
      nodes = store.nodes_by_ids(ids);
      if (nodes) break;
      // The row named, if it is one of this part's, says which kind to leave out.
      const auto bad = hc::NodeId::parse(nodes.error().row_id());
      std::size_t k = kKinds;
      for (std::size_t i = from; bad && i < end && k == kKinds; ++i)
        if (all[i].node == *bad && !unread[kind_of[i]]) k = kind_of[i];
      if (k == kKinds) return std::unexpected(RagError(nodes.error().message()));
      leave_out(k, nodes.error());
      unread[k] = std::move(nodes.error());
    }
    if (!nodes) continue;
    told.read += nodes->size();
    RAG_TRY(write_nodes(*nodes));
  }

  // Nodes stored under another text than their id's own (another program's
  // writing) are not found by their id: they are read with their kind, a
  // page at a time, when there are any.
  for (std::size_t k = 0; k < kKinds; ++k) {
    std::set<hc::NodeId> odd;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (kind_of[i] == k && all[i].odd) odd.insert(all[i].node);
    if (odd.empty() || unread[k]) continue;
    std::optional<RagError> failure;
    auto visited = store.visit_nodes_by_kind(workspace, *hc::SchemaKind::make(std::string(kIndexableNodeKinds[k])),
                                             [&](std::span<const hc::Node> page) {
                                               if (stop.stop_requested()) return false;
                                               std::vector<hc::Node> these;
                                               for (const auto& n : page)
                                                 if (odd.contains(n.id)) these.push_back(n);
                                               told.read += these.size();
                                               if (auto done = write_nodes(these); !done) failure = done.error();
                                               return !failure;
                                             });
    if (failure) return std::unexpected(std::move(*failure));
    if (stop.stop_requested()) return stopped();
    if (!visited) leave_out(k, visited.error());
  }
  if (stop.stop_requested()) return stopped();
  return counts;
}

std::expected<std::vector<std::string>, RagError> indexed_projects(UnifiedIndex& index) {
  auto& s = internal::state_of(index);
  auto from_rows = internal::registry_projects(s);
  if (!from_rows) return std::unexpected(std::move(from_rows.error()));
  auto from_documents = s.lexical().projects();
  if (!from_documents) return std::unexpected(std::move(from_documents.error()));
  std::vector<std::string> all = std::move(*from_rows);
  all.insert(all.end(), from_documents->begin(), from_documents->end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::expected<std::size_t, RagError> remove_project_units(UnifiedIndex& index, const std::string& project,
                                                          const std::function<bool()>& gone, std::stop_token stop) {
  auto& s = internal::state_of(index);
  if (auto refused = s.read_only_error()) return std::unexpected(std::move(*refused));
  auto ids = internal::project_row_ids(s, project);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto documents = s.lexical().documents_of_project(project, stop);
  if (!documents)
    return std::unexpected(stop.stop_requested() ? RagError(RagErrc::stopped, kBatchStopped)
                                                 : std::move(documents.error()));
  for (const auto& d : *documents) ids->push_back(d.id);
  std::sort(ids->begin(), ids->end(),
            [](std::uint64_t a, std::uint64_t b) { return stored_unit_id(a) < stored_unit_id(b); });
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return remove_in_parts(
      index, *ids, internal::WriterWait{stop, true},
      [&](std::span<const std::uint64_t> part) -> std::expected<std::vector<std::uint64_t>, RagError> {
        if (!gone()) return std::vector<std::uint64_t>{};
        return std::vector<std::uint64_t>(part.begin(), part.end());
      });
}

}  // namespace velmora::rag
