#pragma once
#include <sqlite3.h>

#include <mutex>

#include "hypergraph_core/store.hpp"

namespace hypergraph_core {

struct HypergraphStore::Impl {
  explicit Impl(sqlite3* connection) : db(connection) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { sqlite3_close_v2(db); }

  // Serialises every use of `db` (opened without SQLite's own mutex).
  mutable std::mutex mu;
  sqlite3* db;
};

}  // namespace hypergraph_core
