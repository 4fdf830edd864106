/*
 * Ties BEGIN to a matching end through guard objects. A moved-from guard holds a null connection,
 * so only the last holder ends the transaction.
 */
#include "velmora_sqlite/transaction.hpp"

#include <utility>

namespace velmora::sqlite {

std::expected<ReadTransaction, Error> ReadTransaction::begin(Connection& db) {
  if (auto ok = db.exec("BEGIN"); !ok) return std::unexpected(std::move(ok.error()));
  return ReadTransaction(&db);
}

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

ReadTransaction::~ReadTransaction() {
  // SQLite may already have ended the transaction after an error, so its state is asked first.
  // ROLLBACK follows a failed COMMIT, which can leave the transaction open.
  if (db_ != nullptr && db_->in_transaction() && !db_->exec("COMMIT")) (void)db_->exec("ROLLBACK");
}

std::expected<WriteTransaction, Error> WriteTransaction::begin(Connection& db, Begin how) {
  if (auto ok = db.exec(how == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !ok)
    return std::unexpected(std::move(ok.error()));
  return WriteTransaction(&db);
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
  if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

std::expected<void, Error> WriteTransaction::commit() {
  if (db_ == nullptr) return std::unexpected(Error::closed());
  auto ok = db_->exec("COMMIT");
  // Cleared only on success: after a failure the destructor can still roll back or commit() be
  // called again, while a commit() after success gets Error::closed().
  if (ok) db_ = nullptr;
  return ok;
}

bool WriteTransaction::open() const { return db_ != nullptr && db_->in_transaction(); }

}  // namespace velmora::sqlite
