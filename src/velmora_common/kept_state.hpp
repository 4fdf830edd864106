#pragma once
// What a call keeps for later calls from files the daemon reads but does
// not own (a code index, a Lean store, library entries, the model): one
// mechanism, so every kept answer is as fresh as a new daemon's.
//
// A kept value is stamped with the files it was read from, looked at
// *before* the read (FilesLook). A later call looks at the same files and
// is answered from what was kept only when every identity is unchanged
// (device, inode, size, mtime, ctime; absent files stay absent). Content
// read after the look is at least as new as the look, and any change after
// it moves the identity: ctime is set by the kernel on every write, rename,
// truncate or utime, so a copy in place or a restored mtime still shows.
// Stamps have the kernel's tick, so a value is kept only when its look was
// settled: no file changed within kSettleTime before it (file_identity.hpp).
//
// Nothing here holds a file open: a kept value lives in memory the daemon
// owns. Every kept store names itself and its bound, and kept_state_list()
// gives them all (docs/architecture.md lists the same).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora_common/file_identity.hpp"

namespace velmora::common {

// The identities of the files a value is read from, and the clock before
// they were taken.
class FilesLook {
 public:
  FilesLook() = default;

  // Reads the clock, then stats each of `files` (links followed).
  [[nodiscard]] static FilesLook of(std::vector<std::filesystem::path> files);
  // A SQLite database, with the files its content lives in: the database
  // itself, its "-wal" (WAL commits go there and leave the main file alone)
  // and its "-journal". The database's links are resolved first, as SQLite
  // names its log after the file it opens.
  [[nodiscard]] static FilesLook of_sqlite(const std::filesystem::path& db);
  // Both looks' files, the earlier clock.
  [[nodiscard]] FilesLook with(const FilesLook& other) const;

  // True when a value read after this look may be kept: no file that
  // exists changed within kSettleTime before the look.
  [[nodiscard]] bool settled() const noexcept;
  // True when `now` names the same files, each with the same identity (or
  // absent in both).
  [[nodiscard]] bool same_as(const FilesLook& now) const noexcept;

  [[nodiscard]] const std::vector<std::filesystem::path>& files() const noexcept { return files_; }
  // The identity of files()[i] at the look; absent when it was missing.
  [[nodiscard]] const std::optional<FileIdentity>& identity(std::size_t i) const { return ids_[i]; }
  // The first file existed at the look.
  [[nodiscard]] bool first_exists() const noexcept { return !ids_.empty() && ids_.front().has_value(); }

 private:
  std::int64_t taken_ns_ = 0;
  std::vector<std::filesystem::path> files_;
  std::vector<std::optional<FileIdentity>> ids_;
};

// The look of one file in a folder the caller opened for this call, for a
// store that keeps a value per file of a large folder (a library's entry
// files): what FilesLook::of({folder / name}) sees, without a path to build
// and walk from the root for every file. The key the value is kept under
// names the file; the folder is opened afresh at each call, so a folder
// renamed or swapped for a link shows in the identities.
class FileLookAt {
 public:
  FileLookAt() = default;
  // Reads the clock, then stats `name` in the folder `folder_fd` (links
  // followed).
  [[nodiscard]] static FileLookAt of(int folder_fd, const char* name);

  [[nodiscard]] bool exists() const noexcept { return id_.has_value(); }
  [[nodiscard]] bool settled() const noexcept { return !id_ || settled_before(*id_, taken_ns_); }
  [[nodiscard]] bool same_as(const FileLookAt& now) const noexcept { return id_ == now.id_; }

 private:
  std::int64_t taken_ns_ = 0;
  std::optional<FileIdentity> id_;
};

// A stamp of a store the daemon keeps open itself: the connection's change
// counter (SQLite's data_version, which moves with every commit of another
// connection) and the rows the connection changed itself (which
// data_version does not count), always settled.
struct VersionStamp {
  const void* connection = nullptr;
  std::int64_t version = -1;
  std::int64_t own_changes = 0;
  [[nodiscard]] bool settled() const noexcept { return true; }
  [[nodiscard]] bool same_as(const VersionStamp& now) const noexcept {
    return connection == now.connection && version == now.version && own_changes == now.own_changes;
  }
};

// How much one kept store may hold: entries, and bytes as its weigh
// function counts them. The least recently used go first past either.
struct KeptLimits {
  std::size_t entries = 1;
  std::size_t bytes = SIZE_MAX;
};

// What a kept store holds now, for kept_state_list().
struct KeptInfo {
  std::string name;
  KeptLimits limits;
  std::size_t entries = 0;
  std::size_t bytes = 0;
};

namespace internal {

// The list every kept store is on while it exists.
class KeptBase {
 public:
  KeptBase(std::string name, KeptLimits limits);
  virtual ~KeptBase();
  KeptBase(const KeptBase&) = delete;
  KeptBase& operator=(const KeptBase&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const KeptLimits& limits() const noexcept { return limits_; }
  virtual void clear() = 0;
  [[nodiscard]] virtual KeptInfo info() const = 0;

 private:
  std::string name_;
  KeptLimits limits_;
};

}  // namespace internal

// Every kept store of the process, in the order they were made.
[[nodiscard]] std::vector<KeptInfo> kept_state_list();

// Drops what every kept store holds: the next calls read their files as a
// new daemon would. Values in use stay alive until their calls end.
void drop_all_kept_state();

// A bounded map from `Key` to a value read from files, answered only while
// its stamp holds. Thread-safe; a value handed out stays valid for the
// caller however the store changes. `Stamp` has settled() and same_as().
template <class Key, class Value, class Stamp = FilesLook>
class Kept final : public internal::KeptBase {
 public:
  using Weigh = std::function<std::size_t(const Value&)>;

  Kept(std::string name, KeptLimits limits, Weigh weigh = nullptr)
      : KeptBase(std::move(name), limits), weigh_(std::move(weigh)) {}

  // The value kept under `key` when its stamp is the same as `now`, made
  // the most recently used; else null, and a value whose files changed is
  // dropped (nothing can use it again).
  [[nodiscard]] std::shared_ptr<Value> find(const Key& key, const Stamp& now) {
    std::lock_guard lock(mu_);
    auto at = by_key_.find(key);
    if (at == by_key_.end()) return nullptr;
    if (!at->second->stamp.same_as(now)) {
      erase_locked(key);
      return nullptr;
    }
    items_.splice(items_.begin(), items_, at->second);
    return items_.front().value;
  }

  // Keeps `value`, read after `stamp` was taken, under `key` when the stamp
  // is settled (replacing what was kept there), then trims to the limits.
  // Returns whether it was kept.
  bool keep(const Key& key, const Stamp& stamp, std::shared_ptr<Value> value) {
    if (!value || !stamp.settled()) return false;
    const std::size_t bytes = weigh_ ? weigh_(*value) : 0;
    std::lock_guard lock(mu_);
    erase_locked(key);
    if (bytes > limits().bytes) return false;  // alone above the bound: it would push out everything else
    items_.push_front(Item{key, stamp, std::move(value), bytes});
    by_key_.emplace(key, items_.begin());
    bytes_ += bytes;
    trim_locked();
    return by_key_.count(key) != 0;
  }

  // Weighs the kept values again (one of them grew) and trims.
  void trim() {
    if (!weigh_) return;
    std::lock_guard lock(mu_);
    bytes_ = 0;
    for (auto& item : items_) bytes_ += (item.bytes = weigh_(*item.value));
    trim_locked();
  }

  void drop(const Key& key) {
    std::lock_guard lock(mu_);
    erase_locked(key);
  }

  void clear() override {
    std::lock_guard lock(mu_);
    items_.clear();
    by_key_.clear();
    bytes_ = 0;
  }

  [[nodiscard]] KeptInfo info() const override {
    std::lock_guard lock(mu_);
    return KeptInfo{name(), limits(), items_.size(), bytes_};
  }

 private:
  struct Item {
    Key key;
    Stamp stamp;
    std::shared_ptr<Value> value;
    std::size_t bytes = 0;
  };

  void erase_locked(const Key& key) {
    auto at = by_key_.find(key);
    if (at == by_key_.end()) return;
    bytes_ -= at->second->bytes;
    items_.erase(at->second);
    by_key_.erase(at);
  }

  void trim_locked() {
    while (!items_.empty() && (items_.size() > limits().entries || bytes_ > limits().bytes))
      erase_locked(items_.back().key);
  }

  const Weigh weigh_;
  mutable std::mutex mu_;
  std::list<Item> items_;  // most recently used first
  // Hashed where the key can be (a store of many small values looks many
  // up in one call), ordered otherwise.
  using Index = std::conditional_t<
      requires(const Key& k) { std::hash<Key>{}(k); },
      std::unordered_map<Key, typename std::list<Item>::iterator>, std::map<Key, typename std::list<Item>::iterator>>;
  Index by_key_;
  std::size_t bytes_ = 0;
};

// For tests: file_clock_now_ns() reads `shift` ahead of the wall clock while
// this lives, so files written just now count as settled.
class ScopedFileClockShift {
 public:
  explicit ScopedFileClockShift(std::chrono::nanoseconds shift);
  ~ScopedFileClockShift();
  ScopedFileClockShift(const ScopedFileClockShift&) = delete;
  ScopedFileClockShift& operator=(const ScopedFileClockShift&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace velmora::common
