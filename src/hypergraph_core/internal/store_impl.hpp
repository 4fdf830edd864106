#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "hypergraph_core/store.hpp"
#include "velmora_sqlite/connection.hpp"

namespace velmora::hypergraph_core {

struct HypergraphStore::Impl {
  explicit Impl(velmora::sqlite::Connection connection) : db(std::move(connection)), serial(next_serial()) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Serialises every use of `db` (opened without SQLite's own mutex).
  mutable std::mutex mu;
  velmora::sqlite::Connection db;
  // Whether principal_labels is known to exist (under mu). Made at the first
  // label, not at open: stores other programs write (the Rust code index)
  // are opened through this class too and must not gain a table.
  bool labels_table = false;
  // Tells this store's change stamps from any other store's.
  const std::uint64_t serial;

  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }
};

namespace internal {

// The store's own connection, under the store's mutex while the guard
// lives: for tests and benchmarks that set a trace, a hook or a pragma on
// it. The store's own operations take the mutex themselves; call none of
// them while holding it.
class HeldConnection {
 public:
  explicit HeldConnection(HypergraphStore::Impl& impl) : lock_(impl.mu), db_(impl.db) {}
  [[nodiscard]] velmora::sqlite::Connection& get() const { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  velmora::sqlite::Connection& db_;
};

[[nodiscard]] HeldConnection hold_connection(const HypergraphStore& store);

}  // namespace internal
}  // namespace velmora::hypergraph_core
