#pragma once
// What the daemon keeps of a code index between calls: the tables the
// queries build from its store.sqlite (code_parts.hpp), in memory the daemon
// owns. Nothing kept holds the file: a call opens its own connection when it
// must read (CallConnection) and closes it when it ends, so the indexer can
// switch the journal mode, vacuum or checkpoint between calls, and a deleted
// index's space is freed.
//
// The tables of one index and workspace are kept under the look of the
// store's files (common::FilesLook::of_sqlite: the database, its -wal and
// its -journal) taken before the call that made them read anything; a later
// call answers from them only while its own look is the same. A commit, a
// checkpoint, a copy or write in place, a truncate, a replacement or a
// deletion moves one of those identities (ctime included), so the next call
// reads the file as it is then. A call whose look is not settled builds its
// tables for itself alone. Tables are built as calls need them, one at a
// time per index (a build may ask for other tables), and weighed: the kept
// store stays within kKeptIndexes indexes and kKeptIndexBytes, the least
// recently used going first.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/store.hpp"
#include "velmora_common/kept_state.hpp"

namespace velmora::rust_indexer::internal {

inline constexpr std::size_t kKeptIndexes = 4;
inline constexpr std::size_t kKeptIndexBytes = std::size_t{1} << 30;

// Hands the memory a build let go back to the system (glibc keeps what a
// thread frees in that thread's arena, and a build's scan threads free much),
// on a thread of its own, one return at a time.
void return_freed_memory();

class CodeIndexTables {
 public:
  // The bytes a built table holds when it may be kept; absent when it may
  // not (it holds a failed read, which the next call tries again).
  template <class T>
  using Keep = std::optional<std::size_t> (*)(const T&);

  // The table under `key`, built by `build` when there is none.
  // Thread-safe; builds run one at a time (a build may ask for others).
  template <class T>
  std::shared_ptr<const T> part(const std::string& key, const std::function<T()>& build, Keep<T> keep) {
    if (auto kept = kept_part<T>(key)) return kept;
    std::lock_guard building(build_mu_);
    if (auto kept = kept_part<T>(key)) return kept;
    auto built = std::make_shared<const T>(build());
    if (auto bytes = keep(*built)) keep_part<T>(key, built, *bytes);
    return_freed_memory();
    return built;
  }

  // For builds that make several tables in one pass: held while they are
  // built, and the tables already kept and keeping the new ones.
  [[nodiscard]] std::recursive_mutex& build_mutex() { return build_mu_; }
  template <class T>
  [[nodiscard]] std::shared_ptr<const T> kept_part(const std::string& key) const {
    return std::static_pointer_cast<const T>(find(key));
  }
  template <class T>
  void keep_part(const std::string& key, std::shared_ptr<const T> part, std::size_t bytes) {
    keep_any(key, std::move(part), bytes);
  }

  // What the kept tables hold, roughly.
  [[nodiscard]] std::size_t bytes() const;

 private:
  [[nodiscard]] std::shared_ptr<const void> find(const std::string& key) const;
  void keep_any(const std::string& key, std::shared_ptr<const void> part, std::size_t bytes);

  std::recursive_mutex build_mu_;  // held while a table is built
  mutable std::mutex mu_;          // guards the members below
  std::map<std::string, std::pair<std::shared_ptr<const void>, std::size_t>> parts_;
  std::size_t bytes_ = 0;
};

// The tables of `workspace` in the index whose files `look` saw (taken
// before anything of the call was read): the kept ones when the look is the
// same as theirs, else new ones, kept from now on when the look is settled.
// `found` tells the first from the second.
struct TablesFor {
  std::shared_ptr<CodeIndexTables> tables;
  bool found = false;
};
[[nodiscard]] TablesFor tables_for(const common::FilesLook& look, hypergraph_core::WorkspaceId workspace);
// Lets the tables tables_for gave go (the store would not open).
void drop_tables(const common::FilesLook& look, hypergraph_core::WorkspaceId workspace);

// One call's connection to store.sqlite (read-write, schema applied, as
// HypergraphStore::open opens it), opened at its first use and closed when
// the call drops it. Thread-safe.
class CallConnection {
 public:
  explicit CallConnection(std::filesystem::path path) : path_(std::move(path)) {}

  // The open store, or the error SQLite gave when it would not open (given
  // again to every later use within the call).
  [[nodiscard]] std::expected<const hypergraph_core::HypergraphStore*, hypergraph_core::HypergraphError> get();

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
  std::optional<std::expected<hypergraph_core::HypergraphStore, hypergraph_core::HypergraphError>> store_;
};

}  // namespace velmora::rust_indexer::internal
