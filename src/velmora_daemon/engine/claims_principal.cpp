#include "velmora_daemon/engine/claims_principal.hpp"

#include <optional>
#include <string>

#include <sqlite3.h>

#include "hypergraph_core/error.hpp"

namespace velmora::daemon::engine {

namespace {

using claims::ClaimsError;
using hypergraph_core::PrincipalId;

constexpr const char* kLookup = "SELECT principal_id FROM principal_labels WHERE label = ?1";
// Only a clash on the label is ignored: the other caller's row wins.
constexpr const char* kInsert =
    "INSERT INTO principal_labels (label, principal_id) VALUES (?1, ?2) ON CONFLICT(label) DO NOTHING";

ClaimsError sqlite_error(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return ClaimsError::sqlite({code, text != nullptr ? text : sqlite3_errstr(code)});
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// What the lookup found: no usable row (absent), or the stored text.
using Lookup = std::expected<std::optional<std::string>, ClaimsError>;

// An empty view may carry a null pointer, which SQLite would bind as NULL.
int bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  return sqlite3_bind_text(st, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

Lookup lookup(sqlite3* db, std::string_view label) {
  Statement st;
  int rc = sqlite3_prepare_v2(db, kLookup, -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  rc = bind_text(st.stmt, 1, label);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  if (sqlite3_column_type(st.stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, 0));
  return std::optional<std::string>(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, 0))));
}

std::expected<PrincipalId, ClaimsError> parse_stored(const std::string& text) {
  auto id = PrincipalId::parse(text);
  if (!id)
    return std::unexpected(ClaimsError::invalid_shape("stored principal_id is malformed: " +
                                                      hypergraph_core::HypergraphError::invalid_ulid(id.error()).message()));
  return *id;
}

}  // namespace

std::expected<PrincipalId, ClaimsError> principal_for_label(const hypergraph_core::HypergraphStore& store,
                                                            std::string_view label) {
  // The store's own connection, under its mutex: a second connection would
  // compete with the store's appends for the file lock, and under load lose.
  auto conn = store.lock_connection();
  sqlite3* db = conn.get();
  std::string schema(kPrincipalLabelsSchema);
  int rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));

  // A failed lookup counts as a new label; the read-back below decides.
  if (auto found = lookup(db, label); found && *found) return parse_stored(**found);

  const std::string minted = PrincipalId::mint().to_string();
  {
    Statement st;
    rc = sqlite3_prepare_v2(db, kInsert, -1, &st.stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
    if ((rc = bind_text(st.stmt, 1, label)) != SQLITE_OK || (rc = bind_text(st.stmt, 2, minted)) != SQLITE_OK)
      return std::unexpected(sqlite_error(db, rc));
    rc = sqlite3_step(st.stmt);
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  }
  auto stored = lookup(db, label);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(ClaimsError::sqlite({SQLITE_ERROR, "principal label row missing after insert"}));
  return parse_stored(**stored);
}

}  // namespace velmora::daemon::engine
