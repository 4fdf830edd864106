#pragma once
// Transaction guards of a Connection. Each is used under whatever
// serialises its connection, and ends before that connection closes.
#include <expected>

#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/error.hpp"

namespace velmora::sqlite {

// A read transaction: the statements in it see one commit. Ends it (COMMIT,
// else ROLLBACK) when dropped, so a pooled connection never keeps showing
// that commit to its later uses.
class ReadTransaction {
 public:
  // BEGIN on `db`; SQLite's error, or Error::closed().
  [[nodiscard]] static std::expected<ReadTransaction, Error> begin(Connection& db);
  ReadTransaction(ReadTransaction&& other) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();

 private:
  explicit ReadTransaction(Connection* db) : db_(db) {}
  Connection* db_;
};

enum class Begin {
  deferred,   // the write lock is taken by the first write
  immediate,  // the write lock is taken (through the busy wait) by BEGIN itself
};

// A write transaction, rolled back when dropped unless commit() succeeded.
class WriteTransaction {
 public:
  // BEGIN DEFERRED or BEGIN IMMEDIATE on `db`; SQLite's error (busy past the
  // wait for IMMEDIATE), or Error::closed().
  [[nodiscard]] static std::expected<WriteTransaction, Error> begin(Connection& db, Begin how);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // COMMIT. SQLite's error (busy, I/O, a deferred constraint); the
  // transaction is then rolled back when the guard goes.
  [[nodiscard]] std::expected<void, Error> commit();
  // Whether the transaction is still open: SQLite rolls some failures back
  // by itself (a full disk, an interrupt, I/O).
  [[nodiscard]] bool open() const;

 private:
  explicit WriteTransaction(Connection* db) : db_(db) {}
  Connection* db_;
};

}  // namespace velmora::sqlite
