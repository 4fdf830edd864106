#pragma once
// ReadPool: read connections to one file, lent one per use so concurrent
// queries do not queue on one connection. In WAL mode each sees the last
// commit when its statement (or read transaction) starts, and never waits
// for a writer. Thread-safe; a Lease is used by one thread at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/error.hpp"

namespace velmora::sqlite {

class ReadPool {
 public:
  // Connections are opened as `options` say, when first needed.
  ReadPool(std::filesystem::path path, OpenOptions options);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A lent connection; given back (or closed, once the pool is) when dropped.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), db_(std::move(o.db_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    [[nodiscard]] Connection& get() { return db_; }

   private:
    friend class ReadPool;
    Lease(ReadPool* owner, Connection db) : owner_(owner), db_(std::move(db)) {}
    ReadPool* owner_;
    Connection db_;
  };

  // An idle connection, or a new one. Connection::open's error for a new one
  // that does not open; Error::closed() once the pool is closed.
  [[nodiscard]] std::expected<Lease, Error> acquire();
  // Closes the idle connections and every lent one as it comes back, and
  // lends no more; interrupts what the lent ones are running, so their
  // reads fail and give them back, and waits up to `wait` for them.
  void close(std::chrono::milliseconds wait);
  // Set once close has begun: a long read checks it between its
  // transactions and gives its connection back.
  [[nodiscard]] bool closing() const { return closing_.load(std::memory_order_relaxed); }

 private:
  // A lent connection is back (or, closed, its open failed).
  void returned(Connection db);

  static constexpr std::size_t kMaxIdle = 16;
  const std::filesystem::path path_;
  const OpenOptions options_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Connection> idle_;
  std::size_t lent_ = 0;
  std::vector<sqlite3*> lent_dbs_;  // the lent connections opened (lent_ also counts opens under way)
  bool closed_ = false;
};

}  // namespace velmora::sqlite
