#pragma once
// What the daemon keeps of a code index between calls: one connection to
// its store.sqlite, and the tables the queries built from it, for as long as
// the file is the same and nothing was committed to it.
//
// Every call checks both before it reads: the file's identity (device and
// inode of the path, so an index written anew in place of the old one is
// opened anew) and the connection's change stamp (SQLite's data_version,
// which moves with every commit of another connection, the indexer's
// included). A change drops every table; they are built again as calls need
// them. A table is built once for concurrent calls, and one built from an
// older state of the file is never kept for a newer one.
//
// At most kKeptIndexes indexes are kept, the least recently used going
// first; a call holding one keeps it alive until it ends.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hypergraph_core/store.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::rust_indexer::internal {

inline constexpr std::size_t kKeptIndexes = 2;

class CodeIndexEntry {
 public:
  CodeIndexEntry(hypergraph_core::HypergraphStore store, dev_t dev, ino_t ino)
      : store_(std::move(store)), dev_(dev), ino_(ino) {}

  [[nodiscard]] const hypergraph_core::HypergraphStore& store() const { return store_; }
  [[nodiscard]] bool same_file(dev_t dev, ino_t ino) const { return dev == dev_ && ino == ino_; }

  // Takes the change stamp; when it moved since the last call, drops every
  // table and applies the schema again (as opening a store does). The
  // generation the call's tables belong to; Substrate when the stamp or the
  // schema fails.
  [[nodiscard]] std::expected<std::uint64_t, IndexerError> refresh();

  // The table under `key` for `generation`, built by `build` when there is
  // none; kept only while the generation is current and `keep` says so (a
  // table that holds a failed read is built again by the next call).
  // Thread-safe; builds run one at a time per index (a build may ask for
  // other tables).
  template <class T>
  std::shared_ptr<const T> part(const std::string& key, std::uint64_t generation, const std::function<T()>& build,
                                bool (*keep)(const T&)) {
    {
      std::lock_guard lock(mu_);
      if (auto it = parts_.find(key); it != parts_.end() && generation == generation_)
        return std::static_pointer_cast<const T>(it->second);
    }
    std::lock_guard building(build_mu_);
    {
      std::lock_guard lock(mu_);
      if (auto it = parts_.find(key); it != parts_.end() && generation == generation_)
        return std::static_pointer_cast<const T>(it->second);
    }
    auto built = std::make_shared<const T>(build());
    std::lock_guard lock(mu_);
    if (generation == generation_ && keep(*built)) parts_[key] = built;
    return built;
  }

  // For builds that make several tables in one pass: held while they are
  // built, and the tables already kept and keeping the new ones.
  [[nodiscard]] std::recursive_mutex& build_mutex() { return build_mu_; }
  template <class T>
  std::shared_ptr<const T> kept_part(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (auto it = parts_.find(key); it != parts_.end() && generation == generation_)
      return std::static_pointer_cast<const T>(it->second);
    return nullptr;
  }
  template <class T>
  void keep_part(const std::string& key, std::uint64_t generation, std::shared_ptr<const T> part) {
    std::lock_guard lock(mu_);
    if (generation == generation_) parts_[key] = std::move(part);
  }

 private:
  hypergraph_core::HypergraphStore store_;
  const dev_t dev_;
  const ino_t ino_;
  std::recursive_mutex build_mu_;  // held while a table is built
  std::mutex mu_;                  // guards the members below
  std::optional<hypergraph_core::HypergraphStore::ChangeStamp> stamp_;
  std::uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<const void>> parts_;
};

// The kept index of the file at `store_path` (`dev`, `ino` of a stat made
// by the caller), whatever path it was first opened by; else one opened now
// (with the schema applied), dropping any kept for an older file at that
// path. Substrate when the store cannot be opened.
[[nodiscard]] std::expected<std::shared_ptr<CodeIndexEntry>, IndexerError> kept_index(
    const std::filesystem::path& store_path, dev_t dev, ino_t ino);

}  // namespace velmora::rust_indexer::internal
