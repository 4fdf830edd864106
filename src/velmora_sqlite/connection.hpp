#pragma once
// Connection: one SQLite connection, opened the one way this system opens
// every SQLite file. Always without SQLite's own connection mutex (the
// owner serialises its use), with extended result codes, the short-step
// busy wait of busy.hpp, and closed with sqlite3_close_v2.
//
// On Linux, closing any descriptor of a file drops every POSIX lock the
// process holds on it, SQLite's own included: nothing but SQLite may open a
// file while a connection holds it. Ask the connection instead (a PRAGMA,
// the file handle SQLite holds).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_sqlite/busy.hpp"
#include "velmora_sqlite/error.hpp"

struct sqlite3;

namespace velmora::sqlite {

namespace internal {
struct ConnectionState;
}

enum class Journal {
  // No journal mode is set: the file keeps the one it has, which for a file
  // SQLite creates is its rollback journal (a -journal file during a write).
  as_found,
  // PRAGMA journal_mode=WAL at the open, tried again while another process's
  // lock answers at once (two daemons creating and converting one file).
  wal,
};

struct OpenOptions {
  bool create = true;      // create the file when it is missing
  bool read_only = false;  // open it read-only (`create` is then ignored)
  bool uri = false;        // a "file:" name is a URI
  Journal journal = Journal::as_found;
  // SQLite's auto-checkpoint replaced by the commit upkeep of wal_upkeep.hpp
  // (for a file in WAL mode; it does nothing otherwise).
  bool wal_upkeep = false;
  std::optional<std::int64_t> journal_size_limit;  // PRAGMA journal_size_limit, bytes
  std::optional<std::int64_t> mmap_size;           // PRAGMA mmap_size, bytes
  // How long a lock held elsewhere is waited for; zero refuses it at once.
  std::chrono::milliseconds busy_wait = kBusyWait;
  // SQL run after the journal mode and tried again with it (a schema, the
  // writer's cache pragmas); run once when `journal` is as_found.
  std::string setup;
};

// Not thread-safe: one thread at a time uses it (its owner's mutex, a
// lease), and its statements are finalised before it closes.
class Connection {
 public:
  // Opens `path` as `options` say: the flags, then the extended result
  // codes, the busy wait, the upkeep, journal_size_limit, mmap_size, the
  // journal mode and `setup`, in that order. An Error with
  // is_open_failure() when SQLite cannot open the file (its message, e.g.
  // "unable to open database file", and `path` as its file); SQLite's error
  // of the first statement that fails otherwise, the connection closed.
  [[nodiscard]] static std::expected<Connection, Error> open(const std::filesystem::path& path,
                                                             const OpenOptions& options = {});

  // A closed connection: every call on it is Error::closed().
  Connection() noexcept;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  // Closes the connection (SQLite finishes it once its last statement is
  // finalised); a closed one stays closed.
  void close();

  // Runs `sql`, one or more statements. SQLite's error of the failing one
  // (statements before it stay run); Error::closed() on a closed connection.
  [[nodiscard]] std::expected<void, Error> exec(const char* sql);
  [[nodiscard]] std::expected<void, Error> exec(const std::string& sql) { return exec(sql.c_str()); }

  // Whether a transaction is open (SQLite's autocommit is off).
  [[nodiscard]] bool in_transaction() const;
  // The wait this connection was opened with, which a checkpoint puts back.
  [[nodiscard]] std::chrono::milliseconds busy_wait() const;
  // The handle: for this layer's own types, and for tests and benchmarks
  // that set a trace or a hook on it. Null when closed.
  [[nodiscard]] sqlite3* raw() const { return db_; }

 private:
  Connection(sqlite3* db, std::unique_ptr<internal::ConnectionState> state);

  sqlite3* db_ = nullptr;
  std::unique_ptr<internal::ConnectionState> state_;
};

}  // namespace velmora::sqlite
