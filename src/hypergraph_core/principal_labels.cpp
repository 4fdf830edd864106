// HypergraphStore::principal_for_label: the speaker labels of a workspace,
// on the store's own connection under its mutex, so a label's insert is
// serialised with the store's appends instead of meeting them only through
// SQLite's file lock from a second connection (which, under load, lost).
#include <optional>
#include <string>

#include "hypergraph_core/internal/sqlite_rows.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_sqlite/statement.hpp"

namespace velmora::hypergraph_core {

namespace sqlite = velmora::sqlite;
using internal::storage;

namespace {

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS principal_labels ("
    "label TEXT PRIMARY KEY, "
    "principal_id TEXT NOT NULL UNIQUE, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";
constexpr std::string_view kLookup = "SELECT principal_id FROM principal_labels WHERE label = ?1";
// Only a clash on the label is ignored: the other caller's row wins.
constexpr std::string_view kInsert =
    "INSERT INTO principal_labels (label, principal_id) VALUES (?1, ?2) ON CONFLICT(label) DO NOTHING";

// The stored text of `label`, absent when no row holds one.
std::expected<std::optional<std::string>, sqlite::Error> lookup(sqlite::Connection& db, std::string_view label) {
  auto st = sqlite::Statement::prepare(db, kLookup);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ok = st->bind_text(1, label); !ok) return std::unexpected(std::move(ok.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return st->text(0);
}

std::expected<void, sqlite::Error> insert(sqlite::Connection& db, std::string_view label, std::string_view id) {
  auto st = sqlite::Statement::prepare(db, kInsert);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ok = st->bind_text(1, label); !ok) return ok;
  if (auto ok = st->bind_text(2, id); !ok) return ok;
  return st->run();
}

std::expected<PrincipalId, HypergraphError> parse_stored(const std::string& text) {
  auto id = PrincipalId::parse(text);
  if (!id) return std::unexpected(HypergraphError::invalid_ulid(id.error()));
  return *id;
}

}  // namespace

std::expected<PrincipalId, HypergraphError> HypergraphStore::principal_for_label(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  sqlite::Connection& db = impl_->db;
  if (!impl_->labels_table) {
    if (auto made = db.exec(kTable); !made) return std::unexpected(storage(made.error()));
    impl_->labels_table = true;
  }
  // A failed lookup counts as a new label; the read-back below decides.
  if (auto found = lookup(db, label); found && *found) return parse_stored(**found);

  const std::string minted = PrincipalId::mint().to_string();
  if (auto ok = insert(db, label, minted); !ok) return std::unexpected(storage(ok.error()));
  auto stored = lookup(db, label);
  if (!stored) return std::unexpected(storage(stored.error()));
  if (!*stored) return std::unexpected(HypergraphError::storage("principal label row missing after insert"));
  return parse_stored(**stored);
}

}  // namespace velmora::hypergraph_core
