#pragma once
// A store whose file another connection takes for writing in the middle of a
// caller's work. When the store's connection starts the `nth` statement (0
// first) whose SQL contains `needle`, a second connection to `file` takes
// SQLite's exclusive lock and keeps it until the guard is dropped; the
// store's busy handler gives up at once instead of waiting 5000 ms, so the
// statement fails with "database is locked" as it would after the wait.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "hypergraph_core/internal/store_impl.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_sqlite/busy.hpp"

namespace velmora::hypergraph_core::testing {

class BusyAfter {
 public:
  BusyAfter(const HypergraphStore& store, const std::filesystem::path& file, std::string needle, int nth = 0)
      : store_(store), needle_(std::move(needle)), remaining_(nth) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &holder_), SQLITE_OK);
    auto conn = internal::hold_connection(store_);
    sqlite3_busy_handler(
        conn.get().raw(), [](void*, int) { return 0; }, nullptr);
    sqlite3_trace_v2(conn.get().raw(), SQLITE_TRACE_STMT, &BusyAfter::on_statement, this);
  }
  ~BusyAfter() {
    {
      auto conn = internal::hold_connection(store_);
      sqlite3_trace_v2(conn.get().raw(), 0, nullptr, nullptr);
      velmora::sqlite::set_busy_wait(conn.get().raw(), conn.get().busy_wait());
    }
    if (!sqlite3_get_autocommit(holder_)) sqlite3_exec(holder_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder_);
  }
  BusyAfter(const BusyAfter&) = delete;
  BusyAfter& operator=(const BusyAfter&) = delete;

  // Whether the lock was taken, i.e. the statement was reached.
  [[nodiscard]] bool fired() const { return fired_; }

 private:
  static int on_statement(unsigned, void* self_ptr, void* stmt, void*) {
    auto* self = static_cast<BusyAfter*>(self_ptr);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (self->fired_ || sql == nullptr || std::string(sql).find(self->needle_) == std::string::npos) return 0;
    if (self->remaining_-- > 0) return 0;
    self->fired_ = sqlite3_exec(self->holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    return 0;
  }

  const HypergraphStore& store_;
  std::string needle_;
  int remaining_;
  sqlite3* holder_ = nullptr;
  bool fired_ = false;
};

}  // namespace velmora::hypergraph_core::testing
